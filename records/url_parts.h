#pragma once
// A record URL taken apart by hand, without libpq: the Windows build has no
// libpq, and libpq itself cuts a password short at its first '@' or '/',
// where an operator's password may hold any character. Used to mask
// secrets, to name a store without them, and to hand libpq a URL whose
// password is percent-encoded as it expects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::records {

// [begin, end) in the URL's text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

struct UrlParts {
    Span scheme;                   // "postgresql", without "://"
    std::optional<Span> user;      // before the password's ':' or the '@'
    std::optional<Span> password;  // between the first ':' and the '@'
    Span hosts;                    // after the '@' (or "://"), up to the path
    std::optional<Span> database;  // after the path's '/', up to the query
    struct Parameter {
        Span key;
        Span value;
    };
    std::vector<Parameter> parameters;  // after the '?', split at '&'
};

// Nothing for text that does not start with SCHEME://. The userinfo ends at
// the last '@' followed by what reads as a host list (or nothing), so a
// password may hold '@', '/', '?', '#' and ':'.
std::optional<UrlParts> ParseUrl(std::string_view url);

// password= and sslpassword=, whatever their case.
bool IsSecretKey(std::string_view key);

// %XX decoded; a '%' not followed by two hex digits is kept as it is.
std::string PercentDecoded(std::string_view text);

// Every byte but the unreserved ones as %XX; a %XX already there is kept.
std::string PercentEncoded(std::string_view text);

// A postgresql:// URL as libpq reads it best: the user and password
// percent-encoded, the rest as given. Other text is returned unchanged.
std::string UrlForLibpq(const std::string& url);

// The secret texts a URL holds, each as written, decoded and encoded,
// longest first: what must never be shown.
std::vector<std::string> UrlSecrets(const std::string& url);

bool IsPostgresScheme(std::string_view url);

}  // namespace quillon::records
