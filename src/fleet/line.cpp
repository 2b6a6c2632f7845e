/*
 * Converts log lines between their struct and their JSON text, and produces the bytes that a
 * signature covers. One encoder serves both EncodeLine and signable, so the stored and the signed
 * text differ only in the value of "sig". Encoding a decoded line again has to yield the same
 * bytes for its signature to hold. Member order, left-out empty fields and time precision are
 * therefore part of the format, and a writer runs Sanitize before it signs.
 */
#include "fleet/line.h"

#include "fleet/jsonrec.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ravo::fleet {

namespace {

void writeFindings(json::Writer& w, std::string_view key, const std::vector<Finding>& list) {
  // An absent, null or [] member decodes to the same empty vector, and all three encode as absent.
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& f : list) WriteFinding(w, f);
  w.EndArray();
}

// Leaves an empty field out, whereas a field written with w.Key directly appears even when empty.
// Switching a field from one way to the other changes the signed bytes of lines where it is empty.
void writeStr(json::Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

void writeRun(json::Writer& w, const RunBody& r) {
  w.BeginObject();
  if (r.coverage) {
    const ScanCoverage& c = *r.coverage;
    w.Key("coverage");
    w.BeginObject();
    writeStr(w, "basis", c.basis);
    w.Key("complete"), w.Bool(c.complete);
    w.Key("opaque"), w.Int(c.opaque);
    w.Key("unread"), w.Int(c.unread);
    w.Key("partial"), w.Int(c.partial);
    w.EndObject();
  }
  // watched, verdict, files and exit are written even when empty or zero, so an exit code of 0 is
  // still stated in the log.
  w.Key("watched"), w.String(r.watched);
  w.Key("verdict"), w.String(r.verdict);
  w.Key("files"), w.Int(r.files);
  writeFindings(w, "gained", r.gained);
  writeFindings(w, "setup", r.setup);
  writeFindings(w, "denied", r.denied);
  writeStr(w, "tool", r.tool);
  w.Key("exit"), w.Int(r.exit);
  w.EndObject();
}

Status decodeFindings(const json::Value& v, std::string_view field, std::vector<Finding>* out) {
  // null empties the list, whereas a null string or number keeps the value it had.
  if (v.isNull()) {
    out->clear();
    return Ok();
  }
  if (!v.isArray()) return rec::TypeError(field);
  // Items gather in a separate list, so a bad one leaves *out alone, and a repeated member
  // replaces the earlier list instead of adding to it.
  std::vector<Finding> list;
  list.reserve(v.items().size());
  for (const auto& item : v.items()) {
    Finding f;
    if (auto st = DecodeFinding(item, &f); !st) return st;
    list.push_back(std::move(f));
  }
  *out = std::move(list);
  return Ok();
}

Status decodeCoverage(const json::Value& v, std::optional<ScanCoverage>* out) {
  if (v.isNull()) {
    out->reset();
    return Ok();
  }
  if (!v.isObject()) return rec::TypeError("coverage");
  // A repeated coverage object is laid over the earlier one: members it lacks keep their values.
  ScanCoverage c = out->value_or(ScanCoverage{});
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "basis")) st = rec::Str(m, "basis", &c.basis);
    else if (rec::KeyIs(k, "complete")) st = rec::Bool(m, "complete", &c.complete);
    else if (rec::KeyIs(k, "opaque")) st = rec::Int(m, "opaque", &c.opaque);
    else if (rec::KeyIs(k, "unread")) st = rec::Int(m, "unread", &c.unread);
    else if (rec::KeyIs(k, "partial")) st = rec::Int(m, "partial", &c.partial);
    if (!st) return st;
  }
  *out = c;
  return Ok();
}

Status decodeRun(const json::Value& v, std::optional<RunBody>* out) {
  if (v.isNull()) {
    out->reset();
    return Ok();
  }
  if (!v.isObject()) return rec::TypeError("run");
  // Starts from a value already decoded, so members whose keys differ only in case merge:
  // {"run":{"files":3},"Run":{"exit":1}} ends with files 3 and exit 1. This copy goes back to *out
  // only after every member has decoded.
  RunBody r = out->value_or(RunBody{});
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "coverage")) st = decodeCoverage(m, &r.coverage);
    else if (rec::KeyIs(k, "watched")) st = rec::Str(m, "watched", &r.watched);
    else if (rec::KeyIs(k, "verdict")) st = rec::Str(m, "verdict", &r.verdict);
    else if (rec::KeyIs(k, "files")) st = rec::Int(m, "files", &r.files);
    else if (rec::KeyIs(k, "gained")) st = decodeFindings(m, "gained", &r.gained);
    else if (rec::KeyIs(k, "setup")) st = decodeFindings(m, "setup", &r.setup);
    else if (rec::KeyIs(k, "denied")) st = decodeFindings(m, "denied", &r.denied);
    else if (rec::KeyIs(k, "tool")) st = rec::Str(m, "tool", &r.tool);
    else if (rec::KeyIs(k, "exit")) st = rec::Int(m, "exit", &r.exit);
    if (!st) return st;
  }
  *out = std::move(r);
  return Ok();
}

// Valid text passes unchanged, so strings that were fit to sign keep their bytes.
void clean(std::string& s) {
  if (!utf8::Valid(s)) s = utf8::Sanitize(s);
}

}  // namespace

// Keeps the nanoseconds because the time text is signed: a time rounded to seconds would encode
// differently from the line that was signed.
void WriteTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

void WriteFinding(json::Writer& w, const Finding& f) {
  w.BeginObject();
  w.Key("path"), w.String(f.path);
  w.Key("powers");
  // An absent list is written as null and an empty one as []; rec::Strs keeps the two apart on
  // reading, so the text survives a round trip.
  if (!f.powers) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : *f.powers) w.String(p);
    w.EndArray();
  }
  writeStr(w, "sha256", f.sha256);
  writeStr(w, "app", f.app);
  writeStr(w, "app_path", f.appPath);
  writeStr(w, "app_kind", f.appKind);
  writeStr(w, "part", f.part);
  w.EndObject();
}

// Fills f in place, so a failure can leave it partly set; decodeFindings passes a fresh Finding
// and discards it on an error. A null value leaves f as it came.
Status DecodeFinding(const json::Value& v, Finding* f) {
  if (auto st = rec::ObjectOrNull(v, "finding"); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "path")) st = rec::Str(m, "path", &f->path);
    else if (rec::KeyIs(k, "powers")) st = rec::Strs(m, "powers", &f->powers);
    else if (rec::KeyIs(k, "sha256")) st = rec::Str(m, "sha256", &f->sha256);
    else if (rec::KeyIs(k, "app")) st = rec::Str(m, "app", &f->app);
    else if (rec::KeyIs(k, "app_path")) st = rec::Str(m, "app_path", &f->appPath);
    else if (rec::KeyIs(k, "app_kind")) st = rec::Str(m, "app_kind", &f->appKind);
    else if (rec::KeyIs(k, "part")) st = rec::Str(m, "part", &f->part);
    if (!st) return st;
  }
  return Ok();
}

namespace {

// The canonical encoding, with "sig" written empty when withSig is false: the
// signed bytes come from the decoded line itself, not from a copy of it.
std::string encode(const Line& l, bool withSig) {
  // Indent 0, unlike the identity file: the log holds one record per line, so the text must have
  // no line breaks of its own.
  json::Writer w(0);
  w.BeginObject();
  // The order of the calls from here on fixes the member order of the signed text. Reordering
  // them, or adding a member that is written unconditionally, changes the bytes of lines already
  // signed.
  w.Key("format"), w.String(l.format);
  w.Key("format_version"), w.Int(l.formatVersion);
  w.Key("kind"), w.String(l.kind);
  w.Key("team"), w.String(l.team);
  w.Key("id"), w.String(l.id);
  writeStr(w, "name", l.name);
  w.Key("seq"), w.Int(l.seq);
  w.Key("when"), WriteTime(w, l.when);
  writeStr(w, "key", l.key);
  writeStr(w, "join", l.join);
  // A zero span counts as absent, as a zero about does below, while a run that is present is
  // written even if its fields all hold defaults.
  if (l.every.ns != 0) w.Key("every"), WriteDuration(w, l.every);
  if (l.run) w.Key("run"), writeRun(w, *l.run);
  writeStr(w, "target", l.target);
  if (l.about != 0) w.Key("about"), w.Int(l.about);
  writeStr(w, "by", l.by);
  writeStr(w, "note", l.note);
  writeStr(w, "prev", l.prev);
  // The key stays when the signature is withheld, so the signed text still has a sig member
  // holding an empty string.
  w.Key("sig"), w.String(withSig ? std::string_view(l.sig) : std::string_view());
  w.EndObject();
  return w.take();
}

}  // namespace

std::string EncodeLine(const Line& l) { return encode(l, true); }

// Ignores the current sig, so the result is the same before and after appendSigned fills it in.
std::string Line::signable() const { return encode(*this, false); }

// Checks JSON types and nothing more: format, version, kind, seq and the signature come back as
// read, for the caller to judge. Members may arrive in any order, and a text of null gives a Line
// of defaults.
Result<Line> DecodeLine(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (auto st = rec::ObjectOrNull(*v, "line"); !st) return st.error();
  Line l;
  for (const auto& [k, m] : v->members()) {
    Status st;
    if (rec::KeyIs(k, "format")) st = rec::Str(m, "format", &l.format);
    else if (rec::KeyIs(k, "format_version")) st = rec::Int(m, "format_version", &l.formatVersion);
    else if (rec::KeyIs(k, "kind")) st = rec::Str(m, "kind", &l.kind);
    else if (rec::KeyIs(k, "team")) st = rec::Str(m, "team", &l.team);
    else if (rec::KeyIs(k, "id")) st = rec::Str(m, "id", &l.id);
    else if (rec::KeyIs(k, "name")) st = rec::Str(m, "name", &l.name);
    else if (rec::KeyIs(k, "seq")) st = rec::Int(m, "seq", &l.seq);
    else if (rec::KeyIs(k, "when")) st = rec::When(m, "when", &l.when);
    else if (rec::KeyIs(k, "key")) st = rec::Str(m, "key", &l.key);
    else if (rec::KeyIs(k, "join")) st = rec::Str(m, "join", &l.join);
    else if (rec::KeyIs(k, "every")) st = ReadDuration(m, &l.every);
    else if (rec::KeyIs(k, "run")) st = decodeRun(m, &l.run);
    else if (rec::KeyIs(k, "target")) st = rec::Str(m, "target", &l.target);
    else if (rec::KeyIs(k, "about")) st = rec::Int(m, "about", &l.about);
    else if (rec::KeyIs(k, "by")) st = rec::Str(m, "by", &l.by);
    else if (rec::KeyIs(k, "note")) st = rec::Str(m, "note", &l.note);
    else if (rec::KeyIs(k, "prev")) st = rec::Str(m, "prev", &l.prev);
    else if (rec::KeyIs(k, "sig")) st = rec::Str(m, "sig", &l.sig);
    if (!st) return st.error();
  }
  return l;
}

void Sanitize(Finding& f) {
  // A string field added to Finding has to be listed here too, or its bytes go into the signed
  // text unchecked.
  for (std::string* s : {&f.path, &f.sha256, &f.app, &f.appPath, &f.appKind, &f.part}) clean(*s);
  if (f.powers)
    for (auto& p : *f.powers) clean(p);
}

void Sanitize(Line& l) {
  // Names each string field of Line by hand, so a new one has to be added here as well as in
  // encode and DecodeLine.
  for (std::string* s : {&l.format, &l.kind, &l.team, &l.id, &l.name, &l.key, &l.join, &l.target, &l.by, &l.note,
                         &l.prev, &l.sig})
    clean(*s);
  if (l.run) {
    RunBody& r = *l.run;
    for (std::string* s : {&r.watched, &r.verdict, &r.tool}) clean(*s);
    if (r.coverage) clean(r.coverage->basis);
    // Findings carry file paths, and file names can hold bytes that are not UTF-8, so each list is
    // gone through as well.
    for (auto* list : {&r.gained, &r.setup, &r.denied})
      for (auto& f : *list) Sanitize(f);
  }
}

}  // namespace ravo::fleet
