// Errors as values: an Error is a message with an optional cause. Wrapping puts
// "what failed: " in front and keeps the cause, so callers can still recognise a
// named error (or a system error number) anywhere down the chain.
//
//   static const Error kRanOut = Error::Named("the walk ran out of time ...");
//   Error e = Error::Wrap("cannot read x", kRanOut);   // "cannot read x: the walk ran out..."
//   Is(e, kRanOut) == true
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ravo {

class Error {
 public:
  // A plain error with the given text and no identity of its own.
  explicit Error(std::string text);

  // A named error: a distinct identity that Is() finds through any wrapping.
  static Error Named(std::string text);

  // A system error: "op path: strerror" (lower-cased like the system's own
  // texts elsewhere), carrying errnum so IsNotExist and friends find it.
  // An empty op or path is left out.
  static Error Sys(int errnum, std::string_view op = {}, std::string_view path = {});

  // "what: cause" keeping cause as the chain below.
  static Error Wrap(std::string_view what, const Error& cause);

  // The whole text, as the chain prints.
  const std::string& what() const;

  // The system error number of this error itself (0 when it is no system
  // error or when it is a wrapping).
  int sysErrno() const;

  // True when this error is itself a system error (not a wrapping with text).
  bool isSys() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend bool Is(const Error& err, const Error& target);
  friend int ChainErrno(const Error& err);
  std::shared_ptr<const Node> node_;
};

// True when target (a named error) is err or stands anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The first system error number found down the chain, 0 when none.
int ChainErrno(const Error& err);

// A missing file (ENOENT or ENOTDIR) anywhere in the chain.
bool IsNotExist(const Error& err);

// A permission error (EACCES or EPERM) carried by this error itself, as a path
// or system-call error does; an error wrapped in further text does not count.
bool IsPermissionDirect(const Error& err);

}  // namespace ravo
