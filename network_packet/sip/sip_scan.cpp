#include "network_packet/sip/sip_scan.h"

namespace k2v::network_packet::sip::scan {
namespace {

using std::string_view;

// [^;<> ]: the characters a URI host, tag or parameter value runs over.
constexpr bool IsParamChar(char c) { return c != ';' && c != '<' && c != '>' && c != ' '; }

size_t ParamRunEnd(string_view s, size_t from) {
  while (from < s.size() && IsParamChar(s[from])) ++from;
  return from;
}

// literal([^;<> ]+).* : the first occurrence of the literal that is followed
// by at least one parameter character.
std::optional<string_view> LiteralThenParam(string_view s, string_view literal) {
  for (size_t p = s.find(literal); p != string_view::npos; p = s.find(literal, p + 1)) {
    const size_t start = p + literal.size();
    const size_t end = ParamRunEnd(s, start);
    if (end > start) return s.substr(start, end - start);
  }
  return std::nullopt;
}

// (?:literal)={0,1}([^;<> ]*) : matches at the first occurrence of the
// literal, the value possibly empty.
std::optional<string_view> LiteralOptionalValue(string_view s, string_view literal) {
  const size_t p = s.find(literal);
  if (p == string_view::npos) return std::nullopt;
  size_t start = p + literal.size();
  if (start < s.size() && s[start] == '=') ++start;
  return s.substr(start, ParamRunEnd(s, start) - start);
}

constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::optional<string_view> Urn(string_view s) {
  size_t open = s.find('<');
  while (open != string_view::npos) {
    const size_t close = s.find('>', open + 1);
    if (close == string_view::npos) return std::nullopt;  // no later '<' can close either
    if (close > open + 1) return s.substr(open + 1, close - open - 1);
    open = s.find('<', close + 1);  // "<>": the group needs at least one byte
  }
  return std::nullopt;
}

std::optional<string_view> PeerName(string_view s) {
  constexpr string_view kScheme = "sip:";
  size_t p = s.find(kScheme);
  while (p != string_view::npos) {
    const size_t start = p + kScheme.size();
    // '.' stops at a line feed, so the user part ends at the last '@' before it.
    size_t line_end = s.find('\n', start);
    if (line_end == string_view::npos) line_end = s.size();
    if (line_end > start + 1) {
      const size_t at = s.substr(0, line_end).rfind('@');
      if (at != string_view::npos && at > start) return s.substr(start, at - start);
    }
    // Every later "sip:" on the same line sees a subset of these bytes.
    if (line_end == s.size()) return std::nullopt;
    p = s.find(kScheme, line_end + 1);
  }
  return std::nullopt;
}

std::optional<string_view> PeerDisplayName(string_view s) {
  size_t start = 0;
  if (!s.empty() && s[0] == '"') start = 1;
  size_t end = start;
  while (end < s.size() && s[end] != '<' && s[end] != '>' && s[end] != '"') ++end;
  if (end == start) return std::nullopt;
  size_t pos = end;
  if (pos < s.size() && s[pos] == '"') {
    ++pos;
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  if (pos < s.size() && s[pos] == '<') return s.substr(start, end - start);
  return std::nullopt;
}

std::optional<string_view> PeerAddress(string_view s) { return LiteralThenParam(s, "@"); }
std::optional<string_view> PeerAddressNoname(string_view s) { return LiteralThenParam(s, "sip:"); }
std::optional<string_view> PeerTag(string_view s) { return LiteralThenParam(s, "tag="); }
std::optional<string_view> InfoTag(string_view s) { return LiteralThenParam(s, "info="); }
std::optional<string_view> ReceivedTag(string_view s) { return LiteralOptionalValue(s, "received"); }
std::optional<string_view> RportTag(string_view s) { return LiteralOptionalValue(s, "rport"); }

StartLineParts SplitStartLine(string_view line) {
  StartLineParts out;
  if (line.empty()) {
    out.part[0] = line;
    out.count = 1;
    return out;
  }
  size_t begin = 0;
  size_t pos = 0;
  while (out.count < 2) {
    while (pos < line.size() && !IsSpace(line[pos])) ++pos;
    if (pos == line.size()) break;
    size_t run_end = pos;
    while (run_end < line.size() && IsSpace(line[run_end])) ++run_end;
    out.part[out.count++] = line.substr(begin, pos - begin);
    begin = pos = run_end;
  }
  out.part[out.count++] = line.substr(begin);
  return out;
}

std::optional<HeaderLineParts> SplitHeaderLine(string_view line) {
  const size_t colon = line.find(':');
  if (colon == string_view::npos) return std::nullopt;
  size_t value = colon + 1;
  while (value < line.size() && IsSpace(line[value])) ++value;
  return HeaderLineParts{line.substr(0, colon), line.substr(value)};
}

size_t DigestParams(string_view s, DigestParam* out, size_t max) {
  size_t count = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (count < max && i < n) {
    while (i < n && !IsLower(s[i])) ++i;
    size_t name_end = i;
    while (name_end < n && IsLower(s[name_end])) ++name_end;
    // Any start inside this run of letters ends at the same byte, so all of
    // them fail together when it is not '=' or no value follows.
    if (name_end >= n || s[name_end] != '=') {
      i = name_end;
      continue;
    }
    const size_t v = name_end + 1;
    size_t value_begin = v;
    size_t value_end = v;
    size_t match_end = v;
    if (v < n && s[v] == '"') {
      value_begin = v + 1;
      const size_t close = s.find('"', value_begin);
      value_end = close == string_view::npos ? n : close;
      match_end = close == string_view::npos ? n : close + 1;
    } else {
      while (value_end < n && s[value_end] != '"' && s[value_end] != ',' && !IsSpace(s[value_end]))
        ++value_end;
      if (value_end == v) {
        i = name_end;
        continue;
      }
      match_end = value_end;
    }
    out[count++] = DigestParam{s.substr(i, name_end - i), s.substr(value_begin, value_end - value_begin)};
    i = match_end;
  }
  return count;
}

}  // namespace k2v::network_packet::sip::scan
