/*
 * Builds error values as chains of shared, read-only nodes and searches those chains. Each node
 * stores its full printed text, so reading a message needs no walk, while the cause links serve
 * the searches for a named error or a system error number. Identity is the node's address: copies
 * of an Error match each other, but two errors built from equal text do not.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace ravo {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  int errnum = 0;
};

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Named(std::string text) { return Error(std::move(text)); }

namespace {

std::string sysText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // The system's texts start with a capital; ours start in lower case.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace

Error Error::Sys(int errnum, std::string_view op, std::string_view path) {
  auto n = std::make_shared<Node>();
  std::string text;
  if (!op.empty()) {
    text.append(op);
    text.push_back(' ');
  }
  if (!path.empty()) {
    text.append(path);
    text.append(": ");
  } else if (!op.empty()) {
    // Without a path, the space after op becomes the colon, giving "open: " before the system's
    // text.
    text.back() = ':';
    text.push_back(' ');
  }
  text += sysText(errnum);
  n->text = std::move(text);
  n->errnum = errnum;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string_view what, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::string(what);
  n->text += ": ";
  n->text += cause.what();
  // The errnum here stays 0, so a wrapping is not itself a system error; the number is found
  // through the cause.
  n->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::what() const { return node_->text; }

int Error::sysErrno() const { return node_->errnum; }

bool Error::isSys() const { return node_->errnum != 0; }

// Only target's own node is looked for, not the causes beneath it.
bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// The outermost nonzero number wins.
int ChainErrno(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->errnum) return n->errnum;
  }
  return 0;
}

bool IsNotExist(const Error& err) {
  int e = ChainErrno(err);
  return e == ENOENT || e == ENOTDIR;
}

bool IsPermissionDirect(const Error& err) {
  int e = err.sysErrno();
  return e == EACCES || e == EPERM;
}

}  // namespace ravo
