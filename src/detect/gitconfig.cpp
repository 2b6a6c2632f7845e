// The settings of a git configuration file that decide where git runs hooks from.
#include "detect/gitconfig.h"

namespace ravo::detect {

namespace {

// The bytes of a configuration file as git's reader hands them out: a
// carriage return before a line feed is dropped, and the end of the content
// reads as one last line feed.
class Chars {
 public:
  explicit Chars(std::string_view s) : s_(s) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }
  int next() {
    if (pos_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    unsigned char c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') c = static_cast<unsigned char>(s_[pos_++]);
    return c;
  }
  bool eof() const { return eof_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// git's own white space: vertical tab and form feed are not.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(int c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A section header after its "[": "name" or `name "subsection"`; the name
// lower-cased, the subsection as written after a ".". False where git
// refuses the header.
bool readSection(Chars& in, std::string& name) {
  for (;;) {
    int c = in.next();
    if (in.eof()) return false;
    if (c == ']') return !name.empty();
    if (isSpace(c)) {
      do {
        if (c == '\n') return false;
        c = in.next();
      } while (isSpace(c));
      if (c != '"') return false;
      name.push_back('.');
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        name.push_back(static_cast<char>(c));
      }
      return in.next() == ']';
    }
    if (!isKeyChar(c) && c != '.') return false;
    name.push_back(static_cast<char>(lower(c)));
  }
}

// A value after its "=", up to the end of its line: white space outside
// quotes trimmed at both ends and kept inside as blanks, comments cut, the
// escapes git knows. False where git refuses it.
bool readValue(Chars& in, std::string& value) {
  bool quote = false, comment = false;
  size_t space = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') return !quote;
    if (comment) continue;
    if (isSpace(c) && !quote) {
      if (!value.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n':
          continue;  // a line continued
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return false;
      }
      value.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value.push_back(static_cast<char>(c));
  }
}

// One setting as git hands it on: its full name and its value end at a NUL
// byte, so a subsection `"hookspath\0"` names core.hooksPath.
void note(GitHookSettings& found, std::string_view name, std::string value, bool hasValue) {
  name = name.substr(0, name.find('\0'));
  if (const size_t nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  if (name == "core.hookspath") {
    found.hooksPath = std::move(value);
    return;
  }
  if (!hasValue) return;  // git includes nothing for a path that is not there
  bool include = name == "include.path";
  if (constexpr std::string_view kIf = "includeif."; !include && name.starts_with(kIf)) {
    // includeIf.<condition>.path, whatever the condition: git may meet it.
    const std::string_view rest = name.substr(kIf.size());
    const size_t dot = rest.rfind('.');
    include = dot != std::string_view::npos && rest.substr(dot + 1) == "path";
  }
  if (include) found.includes.push_back(std::move(value));
}

}  // namespace

bool isGitConfig(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  auto endsWithFolder = [&](std::string_view folder) {
    return dir == folder || (dir.size() > folder.size() && dir.ends_with(folder) &&
                             dir[dir.size() - folder.size() - 1] == '/');
  };
  if (base == ".gitconfig") return true;
  if (base == "gitconfig") return endsWithFolder("etc");
  if (base != "config" && base != "config.worktree") return false;
  // ".git", and a bare repository named as git names one ("srv.git").
  if (dir.substr(dir.rfind('/') + 1).ends_with(".git") || endsWithFolder(".config/git")) return true;
  // A submodule's git folder: somewhere below a git folder's "modules".
  return dir.starts_with(".git/modules/") || dir.find("/.git/modules/") != std::string_view::npos;
}

GitHookSettings gitHookSettings(std::string_view content) {
  Chars in(content);
  GitHookSettings found;
  std::string section;  // none before the first header
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (in.eof()) return found;
      comment = false;
      continue;
    }
    if (comment || isSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      section.clear();
      if (!readSection(in, section)) return found;
      continue;
    }
    if (!isAlpha(c)) return found;
    std::string name = section + '.' + static_cast<char>(lower(c));
    for (;;) {
      c = in.next();
      if (in.eof() || !isKeyChar(c)) break;
      name.push_back(static_cast<char>(lower(c)));
    }
    while (c == ' ' || c == '\t') c = in.next();
    const bool hasValue = c != '\n';
    std::string value;
    if (hasValue && (c != '=' || !readValue(in, value))) return found;
    note(found, name, std::move(value), hasValue);
    if (in.eof()) return found;
  }
}

std::optional<std::string> gitHooksPath(std::string_view content) { return gitHookSettings(content).hooksPath; }

std::vector<std::string> gitConfigCaps(std::string_view content) {
  GitHookSettings s = gitHookSettings(content);
  if (!s.hooksPath && s.includes.empty()) return {};
  std::vector<std::string> caps = {"hijack-loader"};
  if (s.hooksPath) caps.push_back("hooks-path:" + *s.hooksPath);
  for (auto& p : s.includes) caps.push_back("git-include:" + p);
  return caps;
}

std::vector<std::string> hooksPathCaps(std::string_view path, std::string_view content) {
  if (!isGitConfig(path)) return {};
  return gitConfigCaps(content);
}

}  // namespace ravo::detect
