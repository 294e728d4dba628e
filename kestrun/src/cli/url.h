// An absolute URL, parsed without a base by the WHATWG URL rules and kept in its serialised form
// (e.g. "https://x" becomes "https://x/"). The subset the connector needs: parse, serialise, read
// the parts and put another path in place of the path. Immutable values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kestrun {

class Url {
 public:
  // Fails with the parser's reason for relative references and for text that is no URL.
  static platform::Result<Url> parse(std::string_view input);

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  // The serialised host, absent for URLs without an authority (e.g. "mailto:x").
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  std::string_view path() const;

  // The same URL with the path set as the URL's own pathname setter does; query and fragment stay.
  // A URL with an opaque path ("mailto:x") is returned unchanged.
  Url with_path(std::string_view path) const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // the path of a URL with an opaque path
  std::vector<std::string> segments_;  // the path of every other URL
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
  std::size_t path_begin_ = 0, path_end_ = 0;  // the path inside href_

  friend class UrlParser;
};

}  // namespace kestrun
