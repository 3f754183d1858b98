// The option scanner of korvoidl. Operands met before an option are moved to
// the end of the vector one by one (keeping their order), so the region still
// to scan is [x_optind, argc - moved); at the end the operands that were never
// moved are rotated behind the moved ones, which were given before them.
#include "x_getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int x_optind = 1;
char *x_optarg = nullptr;
int x_optopt = 0;
int x_opterr = 1;

namespace {

// Operands moved to the end of the vector during the current scan.
int moved_operands = 0;

struct scan_mode {
  char order;        // '+', '-' or 0
  bool colon;        // ':' for a missing short argument
  const char *opts;  // the option characters after the mode prefix
};

scan_mode read_mode(const char *optstring) {
  scan_mode m{0, false, optstring};
  if (*m.opts == '+' || *m.opts == '-') m.order = *m.opts++;
  if (*m.opts == ':') {
    m.colon = true;
    ++m.opts;
  }
  return m;
}

bool is_option_element(const char *e) {
  return e[0] == '-';
}

int end_of_scan(char *argv[], int argc) {
  int limit = argc - moved_operands;
  if (x_optind > limit) x_optind = limit;
  std::rotate(argv + x_optind, argv + limit, argv + argc);
  moved_operands = 0;
  x_optarg = nullptr;
  return -1;
}

// Moves the element at x_optind behind the operands moved before it.
void move_operand_to_end(char *argv[], int argc) {
  char *operand = argv[x_optind];
  std::memmove(argv + x_optind, argv + x_optind + 1, sizeof(char *) * static_cast<size_t>(argc - x_optind - 1));
  argv[argc - 1] = operand;
  ++moved_operands;
}

int missing_argument(const scan_mode &m) {
  return m.colon ? ':' : '?';
}

int long_option(int argc, char *argv[], const scan_mode &m, const x_option *longopts, int *longindex) {
  const char *text = argv[x_optind] + 2;
  const char *eq = std::strchr(text, '=');
  size_t name_len = eq != nullptr ? static_cast<size_t>(eq - text) : std::strlen(text);
  int found = -1;
  for (int i = 0; longopts[i].name != nullptr; ++i) {
    // Exact names only: an abbreviation or a longer text never matches.
    if (std::strlen(longopts[i].name) != name_len || std::strncmp(longopts[i].name, text, name_len) != 0) continue;
    if (found >= 0) {
      if (x_opterr) std::fprintf(stderr, "ambiguous option: %s\n", text);
      return '?';
    }
    found = i;
  }
  if (found < 0) {
    if (x_opterr) std::fprintf(stderr, "no such a option: %s\n", text);
    return '?';
  }
  const x_option &o = longopts[found];
  if (o.has_arg == 0) {
    if (eq != nullptr) {
      if (x_opterr) std::fprintf(stderr, "no argument for %s\n", o.name);
      return '?';
    }
    x_optarg = nullptr;
    x_optind += 1;
  } else if (eq != nullptr) {
    x_optarg = const_cast<char *>(eq + 1);
    x_optind += 1;
  } else if (x_optind + 1 < argc - moved_operands) {
    x_optarg = argv[x_optind + 1];
    x_optind += 2;
  } else {
    // Nothing is left before the moved operands: never read past them.
    if (x_opterr) std::fprintf(stderr, "%s: option requires an argument -- %s\n", argv[0], o.name);
    x_optind += 1;
    return missing_argument(m);
  }
  if (longindex != nullptr) *longindex = found;
  if (o.flag != nullptr) {
    *o.flag = o.val;
    return 0;
  }
  return o.val;
}

int short_option(int argc, char *argv[], const scan_mode &m) {
  const char *elem = argv[x_optind];
  char c = elem[1];
  const char *spec = c != ':' ? std::strchr(m.opts, c) : nullptr;
  if (spec == nullptr) {
    x_optopt = c;
    if (x_opterr) std::fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
    return '?';
  }
  if (spec[1] != ':') {
    // One option character per element: the rest of a cluster is dropped.
    x_optarg = nullptr;
    x_optind += 1;
    return c;
  }
  if (elem[2] != '\0') {
    x_optarg = const_cast<char *>(elem + 2);
    x_optind += 1;
    return c;
  }
  if (x_optind + 1 < argc - moved_operands) {
    x_optarg = argv[x_optind + 1];
    x_optind += 2;
    return c;
  }
  x_optopt = c;
  x_optind += 2;
  if (x_opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
  return missing_argument(m);
}

}  // namespace

// The one worker behind x_getopt and x_getopt_long.
int _getopt_(int argc, char *argv[], const char *optstring, const x_option *longopts, int *longindex) {
  scan_mode m = read_mode(optstring != nullptr ? optstring : "");
  if (x_optind < 1) x_optind = 1;
  x_optarg = nullptr;
  for (;;) {
    int limit = argc - moved_operands;
    if (x_optind >= limit) return end_of_scan(argv, argc);
    char *elem = argv[x_optind];
    if (elem[0] == '\0') {
      ++x_optind;
      continue;
    }
    if (!is_option_element(elem)) {
      if (m.order == '+') return -1;
      if (m.order == '-') {
        x_optarg = elem;
        ++x_optind;
        return 1;
      }
      int next = x_optind + 1;
      while (next < limit && !is_option_element(argv[next])) ++next;
      if (next >= limit) return end_of_scan(argv, argc);
      for (int n = next - x_optind; n > 0; --n) move_operand_to_end(argv, argc);
      continue;
    }
    if (std::strcmp(elem, "--") == 0) {
      ++x_optind;
      return end_of_scan(argv, argc);
    }
    if (elem[1] == '\0') {  // a lone "-": no option character
      ++x_optind;
      continue;
    }
    if (longopts != nullptr && elem[1] == '-') return long_option(argc, argv, m, longopts, longindex);
    return short_option(argc, argv, m);
  }
}

int x_getopt(int argc, char *argv[], const char *optstring) {
  return _getopt_(argc, argv, optstring, nullptr, nullptr);
}

int x_getopt_long(int argc, char *argv[], const char *optstring, const x_option *longopts, int *longindex) {
  return _getopt_(argc, argv, optstring, longopts, longindex);
}

void x_getopt_reset(void) {
  x_optind = 1;
  x_optarg = nullptr;
  x_optopt = 0;
  moved_operands = 0;
}
