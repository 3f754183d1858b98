// The one writer of generated files: every renderer's output goes through
// render_template, so the overwrite policy lives in one place.
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "memory.h"
#include "tmpl.h"

render_outcome render_file(const char *path, idl_node *node, bool replace, tmpl_render_func render, void *context) {
  struct stat st;
  // stat follows links, so a link to a regular file counts as one. A stat that fails for any
  // reason is treated as no file, and fopen then reports a real problem.
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Can not overrite: %s", path);
      return RENDER_FAILED;
    }
    if (!replace) {
      KORVOIDL_WRITE(GLOG_LEVEL_WARN, "Already exists. This file will be ignored: %s", path);
      return RENDER_SKIPPED;
    }
    KORVOIDL_WRITE(GLOG_LEVEL_DEBUG, "The file has been overwritten: %s", path);
  }
  // Opening empties an existing file, so its old content is gone even if the renderer then fails.
  FILE *out = std::fopen(path, "w");
  if (out == nullptr) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Unable to open file: %s", path);
    return RENDER_FAILED;
  }
  // The stream stays owned here; the renderer must leave it open for the fclose below.
  bool ok = render(out, node, context);
  if (!ok) KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to render source code to %s", path);
  // A stream that fails when it is flushed has not written the file either.
  if (std::fclose(out) != 0 && ok) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to render source code to %s", path);
    ok = false;
  }
  return ok ? RENDER_DONE : RENDER_FAILED;
}

bool render_template(const char *path, idl_node *node, bool replace, tmpl_render_func render, void *context) {
  // A skipped file counts as false, just like a failed one.
  return render_file(path, node, replace, render, context) == RENDER_DONE;
}

bool create_dir(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Directory preempted by filename. failed to create directory: %s", path);
    return false;
  }
  // Makes one level only, so the parent must exist. EEXIST covers a directory that appeared after
  // the stat above.
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return true;
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Unable to create directory: %s", path);
  return false;
}

std::string tmpl_string_literal(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  // Works byte by byte: a"b followed by a line end becomes a\"b\n.
  for (char c : text) {
    if (c == '\n') {
      r += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r;
}
