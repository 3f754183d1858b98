// The statements of the two SQL dialects: 1 for MySQL and MariaDB, 2 for
// PostgreSQL. {T} stands for a data table's name, {D} for its digits.
//
// Where the dialects part from the portable form, and why:
// - sequence numbers are BIGINT: they are bound as 64-bit values;
// - uniqueness covers whole values: MariaDB keeps long unique keys as a
//   hash; PostgreSQL refuses large values in a btree index, so it keys them
//   on their MD5;
// - PostgreSQL's BIT(8) state columns go in and out through integer casts.
#include "odbc_backend.h"

namespace korvo::persist::odbc {

namespace {

// ---- Dialect 1: MySQL, MariaDB ---------------------------------------------------------------

const char *const kMyQos[] = {
    "CREATE TABLE tb_korvodds_persistent_service_datawriter_qos (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, "
    "  serialized_data BLOB NOT NULL,   UNIQUE(serialized_data))",
    nullptr};
// The pair of name and meta_str is the identity of a type: the same name with another meta_str is
// a second row. This constraint is what lets insert_type_info run again for a known type without
// adding a row.
const char *const kMyTypeInfo[] = {
    "CREATE TABLE tb_korvodds_persistent_service_type_info (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   "
    "_name VARCHAR(255) NOT NULL,   meta_str TEXT NOT NULL,    UNIQUE(_name, meta_str))",
    nullptr};
// A topic row points at its type info, so the type info table must exist first. One topic name may
// have several rows, one for each combination of type name and type info. Deleting a type info row
// deletes its topics, and through them the readers and writers that refer to those topics.
const char *const kMyTopic[] = {
    "CREATE TABLE tb_korvodds_persistent_service_topic (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   _name "
    "VARCHAR(255) NOT NULL,   type_name VARCHAR(255) NOT NULL,   type_info_id INTEGER NOT NULL,    UNIQUE(_name, "
    "type_name, type_info_id),    FOREIGN KEY(type_info_id) REFERENCES tb_korvodds_persistent_service_type_info(_id) "
    "ON DELETE CASCADE )",
    nullptr};
// A reader is known by domain, topic, name and namespace together, so the same name in domains 0
// and 1 makes two rows. The namespace may be NULL, unlike the other columns.
const char *const kMyReader[] = {
    "CREATE TABLE tb_korvodds_persistent_service_reader (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   "
    "domain_id INTEGER NOT NULL,   topic_id INTEGER NOT NULL,   _name VARCHAR(255) NOT NULL,   namespace "
    "VARCHAR(255),    UNIQUE(domain_id, topic_id, _name, namespace),    FOREIGN KEY(topic_id) REFERENCES "
    "tb_korvodds_persistent_service_topic(_id) ON DELETE CASCADE )",
    nullptr};
// The GUID has an ordinary index for lookups, not a unique one, so the table itself accepts two
// rows with the same GUID. Both parents, topic and QoS, must be created before this table, and
// deleting either parent row removes the writer row and, by the next cascade, its samples.
const char *const kMyWriter[] = {
    "CREATE TABLE tb_korvodds_persistent_service_datawriter (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   "
    "domain_id INTEGER NOT NULL,   topic_id INTEGER NOT NULL,   qos_id INTEGER NOT NULL,   _guid BINARY(16) NOT NULL, "
    "   INDEX idx__guid (_guid),    FOREIGN KEY(topic_id) REFERENCES tb_korvodds_persistent_service_topic(_id) ON "
    "DELETE CASCADE,    FOREIGN KEY(qos_id) REFERENCES tb_korvodds_persistent_service_datawriter_qos(_id) ON DELETE "
    "CASCADE )",
    nullptr};
// Each sample is one row, unique by sequence number within its writer: writers 1 and 2 may both
// hold sequence 5, but writer 1 can't hold it twice. The key hash may be NULL, and whoever reads
// the column must test for that. The _id counts insertions; the order of samples comes from
// sender_sequence.
const char *const kMyWriterData[] = {
    "CREATE TABLE {T} (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   writer_id INTEGER NOT NULL,   "
    "source_timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,   keyhash BINARY(16),   serialized_data "
    "LONGBLOB NOT NULL,   sender_sequence BIGINT NOT NULL,    UNIQUE(sender_sequence, writer_id),    FOREIGN "
    "KEY(writer_id) REFERENCES tb_korvodds_persistent_service_datawriter(_id) ON DELETE CASCADE)",
    nullptr};
// The unique key includes the source time, so the same sender and sequence number with another
// time is a different row for that reader. INSERT IGNORE relies on this key to drop a sample that
// arrives twice. The index on reader_id and is_taken matches the WHERE clause of reader_select,
// and the two state defaults, 1 and 2, apply because the insert statements name neither column.
const char *const kMyReaderData[] = {
    "CREATE TABLE {T} (  _id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL,   reader_id INTEGER NOT NULL,   keyhash "
    "BINARY(16),   source_timestamp TIMESTAMP NOT NULL,   expire_timestamp TIMESTAMP NOT NULL,   serialized_data "
    "LONGBLOB NOT NULL,   sender_guid BINARY(16) NOT NULL,   sender_sequence BIGINT NOT NULL,   view_state TINYINT "
    "NOT NULL DEFAULT 1,   sample_state TINYINT NOT NULL DEFAULT 2,   is_taken BOOLEAN NOT NULL DEFAULT false,    "
    "UNIQUE (sender_guid, reader_id, sender_sequence, source_timestamp),    FOREIGN KEY(reader_id) REFERENCES "
    "tb_korvodds_persistent_service_reader(_id) ON DELETE CASCADE,    INDEX idx_reader_and_taken_{D} (reader_id, "
    "is_taken))",
    nullptr};

// ---- Dialect 2: PostgreSQL -----------------------------------------------------------------

const char *const kPgQos[] = {
    "CREATE TABLE tb_korvodds_persistent_service_datawriter_qos (  _id SERIAL PRIMARY KEY NOT NULL,   "
    "serialized_data BYTEA NOT NULL)",
    "CREATE UNIQUE INDEX uni_datawriter_qos_data ON tb_korvodds_persistent_service_datawriter_qos "
    "(md5(serialized_data))",
    nullptr};
// A UNIQUE constraint inside CREATE TABLE takes plain columns only, so the key over md5(meta_str)
// needs a statement of its own. The list runs in order, since the index can't be made before its
// table.
const char *const kPgTypeInfo[] = {
    "CREATE TABLE tb_korvodds_persistent_service_type_info (  _id SERIAL PRIMARY KEY NOT NULL,   _name VARCHAR(255) "
    "NOT NULL,   meta_str TEXT NOT NULL)",
    "CREATE UNIQUE INDEX uni_type_info_name_meta ON tb_korvodds_persistent_service_type_info (_name, md5(meta_str))",
    nullptr};
// All three key columns are bounded in size, so an ordinary constraint is enough here. The ON
// CONFLICT clause of insert_topic names exactly these columns; changing the constraint without the
// clause makes PostgreSQL reject the insert.
const char *const kPgTopic[] = {
    "CREATE TABLE tb_korvodds_persistent_service_topic (  _id SERIAL PRIMARY KEY NOT NULL,   _name VARCHAR(255) NOT "
    "NULL,   type_name VARCHAR(255) NOT NULL,   type_info_id INTEGER NOT NULL,    UNIQUE(_name, type_name, "
    "type_info_id),    FOREIGN KEY(type_info_id) REFERENCES tb_korvodds_persistent_service_type_info(_id) ON DELETE "
    "CASCADE )",
    nullptr};
// The column set of this constraint is repeated in the ON CONFLICT clause of insert_reader, and
// the two must stay the same set; their order doesn't matter.
const char *const kPgReader[] = {
    "CREATE TABLE tb_korvodds_persistent_service_reader (  _id SERIAL PRIMARY KEY NOT NULL,   domain_id INTEGER NOT "
    "NULL,   topic_id INTEGER NOT NULL,   _name VARCHAR(255) NOT NULL,   namespace VARCHAR(255),    UNIQUE(domain_id, "
    "topic_id, _name, namespace),    FOREIGN KEY(topic_id) REFERENCES tb_korvodds_persistent_service_topic(_id) ON "
    "DELETE CASCADE )",
    nullptr};
// PostgreSQL has no INDEX clause inside CREATE TABLE, so the GUID index follows as a second
// statement. The GUID column is a UUID, which is why this dialect binds GUIDs as SQLGUID and not
// as 16 raw bytes.
const char *const kPgWriter[] = {
    "CREATE TABLE tb_korvodds_persistent_service_datawriter (  _id SERIAL PRIMARY KEY NOT NULL,   domain_id INTEGER "
    "NOT NULL,   topic_id INTEGER NOT NULL,   qos_id INTEGER NOT NULL,   _guid UUID NOT NULL,    FOREIGN "
    "KEY(topic_id) REFERENCES tb_korvodds_persistent_service_topic(_id) ON DELETE CASCADE,    FOREIGN KEY(qos_id) "
    "REFERENCES tb_korvodds_persistent_service_datawriter_qos(_id) ON DELETE CASCADE )",
    "CREATE INDEX idx__guid ON tb_korvodds_persistent_service_datawriter (_guid)", nullptr};
// The columns have the same names as in dialect 1, so one SELECT text can serve both dialects.
// Only the types differ: UUID for BINARY(16) and BYTEA for LONGBLOB.
const char *const kPgWriterData[] = {
    "CREATE TABLE {T} (  _id SERIAL PRIMARY KEY NOT NULL,   writer_id INTEGER NOT NULL,   source_timestamp TIMESTAMP "
    "NOT NULL DEFAULT CURRENT_TIMESTAMP,   keyhash UUID,   serialized_data BYTEA NOT NULL,   sender_sequence BIGINT "
    "NOT NULL,    UNIQUE(sender_sequence , writer_id),    FOREIGN KEY(writer_id) REFERENCES "
    "tb_korvodds_persistent_service_datawriter(_id) ON DELETE CASCADE)",
    nullptr};
// The bit strings are the same defaults as in dialect 1: b'00000001' is 1 and b'00000010' is 2.
// Index names share one namespace per schema in PostgreSQL, so the {D} in the index name keeps the
// second reader table from colliding with the first.
const char *const kPgReaderData[] = {
    "CREATE TABLE {T} (  _id SERIAL PRIMARY KEY NOT NULL,   reader_id INTEGER NOT NULL,   keyhash UUID,   "
    "source_timestamp TIMESTAMP NOT NULL,   expire_timestamp TIMESTAMP NOT NULL,   serialized_data BYTEA NOT NULL,   "
    "sender_guid UUID NOT NULL,   sender_sequence BIGINT NOT NULL,   view_state BIT(8) NOT NULL DEFAULT b'00000001', "
    "  sample_state BIT(8) NOT NULL DEFAULT b'00000010',   is_taken BOOLEAN NOT NULL DEFAULT false,    UNIQUE "
    "(sender_guid, reader_id, sender_sequence, source_timestamp),    FOREIGN KEY(reader_id) REFERENCES "
    "tb_korvodds_persistent_service_reader(_id) ON DELETE CASCADE )",
    "CREATE INDEX idx_reader_and_taken_{D} ON {T} (reader_id, is_taken)", nullptr};

// Indexed by the Dialect value, with an empty entry at 0. The entries are filled by position, so a
// field moved or added in DialectText must move here too. The ? marks are bound by number: the
// bulk head lists sender_guid third, while reader_insert has it sixth, so their bindings can't be
// shared. The bulk text is the head, the row groups and then the tail, which is empty where IGNORE
// in the head already skips duplicates. A plain ON CONFLICT DO NOTHING also covers the MD5
// indexes, which no list of plain columns would match.
const DialectText kDialects[3] = {
    {},
    {"SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
     {kMyQos, kMyTypeInfo, kMyTopic, kMyReader, kMyWriter},
     kMyWriterData,
     kMyReaderData,
     "INSERT IGNORE INTO tb_korvodds_persistent_service_type_info (  _name,   meta_str ) VALUES (?, ?)",
     "INSERT IGNORE INTO tb_korvodds_persistent_service_topic (  _name,   type_name,   type_info_id ) VALUES (?, ?, "
     "?)",
     "INSERT IGNORE INTO tb_korvodds_persistent_service_reader (  domain_id,   topic_id,   _name,   namespace ) "
     "VALUES (?, ?, ?, ?)",
     "INSERT IGNORE INTO tb_korvodds_persistent_service_datawriter_qos (  serialized_data ) VALUES (?)",
     "SELECT last_insert_id()",
     "INSERT IGNORE INTO {T}(   reader_id,   keyhash,   source_timestamp,   expire_timestamp,   serialized_data,   "
     "sender_guid,   sender_sequence ) VALUES (?, ?, ?, ?, ?, ?, ?)",
     "INSERT IGNORE INTO {T} (  reader_id,   keyhash,   sender_guid,   source_timestamp,   expire_timestamp,   "
     "serialized_data,   sender_sequence ) VALUES ",
     "",
     "UPDATE {T} SET   view_state = ? ,   sample_state = ? WHERE   reader_id = ? AND   source_timestamp = ? AND   "
     "sender_guid = ? AND   sender_sequence = ? ",
     "SELECT   length(serialized_data),   source_timestamp,   expire_timestamp,   keyhash,   view_state,   "
     "sample_state,   sender_guid,   sender_sequence,   serialized_data FROM {T} WHERE   reader_id = ? AND   "
     "is_taken = false ORDER BY _id",
     SQL_LONGVARBINARY},
    {"SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = current_schema() AND TABLE_NAME = ?",
     {kPgQos, kPgTypeInfo, kPgTopic, kPgReader, kPgWriter},
     kPgWriterData,
     kPgReaderData,
     "INSERT INTO tb_korvodds_persistent_service_type_info (  _name,   meta_str ) VALUES (?, ?) ON CONFLICT DO "
     "NOTHING",
     "INSERT INTO tb_korvodds_persistent_service_topic (  _name,   type_name,   type_info_id ) VALUES (?, ?, ?) ON "
     "CONFLICT (   _name,   type_name,   type_info_id ) DO NOTHING",
     "INSERT INTO tb_korvodds_persistent_service_reader (  domain_id,   topic_id,   _name,   namespace ) VALUES (?, "
     "?, ?, ?) ON CONFLICT (   domain_id ,   topic_id,   _name,   namespace ) DO NOTHING",
     "INSERT INTO tb_korvodds_persistent_service_datawriter_qos (  serialized_data ) VALUES (?) ON CONFLICT DO "
     "NOTHING",
     "SELECT lastval()",
     "INSERT INTO {T}(   reader_id,   keyhash,   source_timestamp,   expire_timestamp,   serialized_data,   "
     "sender_guid,   sender_sequence ) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (reader_id, sender_guid, "
     "sender_sequence, source_timestamp ) DO NOTHING",
     "INSERT INTO {T} (  reader_id,   keyhash,   sender_guid,   source_timestamp,   expire_timestamp,   "
     "serialized_data,   sender_sequence ) VALUES ",
     " ON CONFLICT (reader_id, sender_guid, sender_sequence, source_timestamp ) DO NOTHING",
     "UPDATE {T} SET   view_state = ?::integer::bit(8) ,   sample_state = ?::integer::bit(8) WHERE   reader_id = ? "
     "AND   source_timestamp = ? AND   sender_guid = ? AND   sender_sequence = ? ",
     "SELECT   length(serialized_data),   source_timestamp,   expire_timestamp,   keyhash,   view_state::integer,   "
     "sample_state::integer,   sender_guid,   sender_sequence,   serialized_data FROM {T} WHERE   reader_id = ? AND   "
     "is_taken = false ORDER BY _id",
     SQL_LONGVARBINARY},
};

}  // namespace

// In the same order as the definitions of each dialect, so index i names the table that
// definitions[i] creates. Referenced tables come before those that refer to them: QoS and type
// info, then topic, then reader and writer.
const char *const SHARED_TABLES[5] = {"tb_korvodds_persistent_service_datawriter_qos",
                                      "tb_korvodds_persistent_service_type_info",
                                      "tb_korvodds_persistent_service_topic", "tb_korvodds_persistent_service_reader",
                                      "tb_korvodds_persistent_service_datawriter"};

// Answers a reference for every input. DIALECT_NONE and unknown values get the empty entry, whose
// texts are null pointers, so a caller must have a known dialect before it uses a text.
const DialectText &text_of(Dialect d) {
  // The range test keeps a stray value, say 7, from indexing past the three entries.
  return kDialects[d == DIALECT_MYSQL || d == DIALECT_POSTGRESQL ? d : 0];
}

}  // namespace korvo::persist::odbc
