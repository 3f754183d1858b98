// Matching a local application writer or reader, when it is created, with
// the remote endpoints of its topic that discovery already recorded: the
// same match callbacks as for a newly discovered endpoint, so a secured
// participant asks the security plug-in for every such pair.
#pragma once

struct RtpsWriter;
struct RtpsReader;

void Discovery_match_local_writer(RtpsWriter *writer);
void Discovery_match_local_reader(RtpsReader *reader);
