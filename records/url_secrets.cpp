// Passwords in record URLs: masked wherever a URL or a message about its
// store is shown, written to JSON or kept in the spool. The spool keeps a
// store's identity and its URL without the password, which libpq then finds
// in its own places.

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/utf8.h"
#include "records/backings.h"
#include "records/flash_record.h"
#include "records/url_parts.h"

namespace quillon::records {
namespace {

constexpr std::string_view kSqlite = "sqlite:";
constexpr std::string_view kMask = "***";

bool SchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '.' || c == '-';
}

// What may stand between the userinfo's '@' and the path: names, addresses,
// [v6], ports, commas between hosts.
bool HostLike(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("._~%-:,[]").find(c) != std::string_view::npos;
    });
}

// Only text is folded, so callers must pass lower already in lower case.
bool Lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Both digits must lie within text, so a cut-off "%4" at its end does not count and nothing is
// read past it.
bool EncodedAt(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && text[at] == '%' && HexValue(text[at + 1]) >= 0 &&
           HexValue(text[at + 2]) >= 0;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty string is found at every position, so the loop would insert without ever reaching
    // the end.
    if (what.empty()) {
        return;
    }
    // The search resumes behind the inserted text, so replacing "*" with "***" does not match its
    // own result again.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// key=value pairs outside a URL, as in libpq's "host=db password=x":
// a value ends at a space or '&', or is quoted.
std::string MaskKeywordSecrets(std::string text) {
    // "password" also turns up inside "sslpassword", but the check of the preceding character
    // skips that hit, so each key needs its own pass.
    for (const std::string_view key : {"sslpassword", "password"}) {
        std::size_t from = 0;
        for (;;) {
            // Lowered afresh each round because the replacement below shifts the text; the copy
            // has the same length, so its offsets hold in text.
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t at = lower.find(key, from);
            if (at == std::string::npos) {
                break;
            }
            from = at + key.size();
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0 ||
                           text[at - 1] == '_')) {
                continue;
            }
            std::size_t value = text.find_first_not_of(' ', from);
            if (value == std::string::npos || text[value] != '=') {
                continue;
            }
            value = std::min(text.find_first_not_of(' ', value + 1), text.size());
            std::size_t end = value;
            if (end < text.size() && text[end] == '\'') {
                for (++end; end < text.size() && text[end] != '\''; ++end) {
                    // A backslash steps over the character after it, so the inner quote of 'it\'s'
                    // does not end the value.
                    end += text[end] == '\\' ? 1 : 0;
                }
                // Takes in the closing quote; when there is none, the mask runs to the end of the
                // text.
                end = std::min(end + 1, text.size());
            } else {
                end = std::min(text.find_first_of(" \t\n&", value), text.size());
            }
            if (end > value) {
                text.replace(value, end - value, kMask);
            }
            // In "password=x y" the value at 9 becomes "***" and the search goes on at 12, behind
            // the mask.
            from = value + kMask.size();
        }
    }
    return text;
}

// Each SCHEME://... in a message, up to a space or a quote.
std::string MaskEmbeddedUrls(std::string text) {
    for (std::size_t at = text.find("://"); at != std::string::npos;
         at = text.find("://", at + 3)) {
        std::size_t begin = at;
        while (begin > 0 && SchemeChar(text[begin - 1])) {
            --begin;
        }
        const std::size_t end = std::min(text.find_first_of(" \t\n\"'", at), text.size());
        const std::string shown = RedactUrl(text.substr(begin, end - begin));
        text.replace(begin, end - begin, shown);
        // The loop adds 3, so the next search starts right behind the masked URL, whatever its new
        // length, and a "://" inside it is not taken for another URL.
        at = begin + shown.size() - std::min<std::size_t>(shown.size(), 3);
    }
    return text;
}

std::string Part(const std::string& url, const std::optional<Span>& span) {
    return span ? PercentDecoded(std::string_view(url).substr(span->begin, span->size())) : "";
}

// The parameter's decoded value, when the URL has it.
std::optional<std::string> Parameter(const std::string& url, const UrlParts& parts,
                                     std::string_view key) {
    std::optional<std::string> found;
    for (const UrlParts::Parameter& p : parts.parameters) {
        if (Lower(std::string_view(url).substr(p.key.begin, p.key.size()), key)) {
            // No break here: when a key is repeated, the last one wins.
            found = PercentDecoded(std::string_view(url).substr(p.value.begin, p.value.size()));
        }
    }
    return found;
}

}  // namespace

bool IsPostgresScheme(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0 ||
        std::isalpha(static_cast<unsigned char>(url[0])) == 0 ||
        !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator),
                     SchemeChar)) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = {0, separator};
    const std::size_t authority = separator + 3;
    std::size_t hosts = authority;
    // An '@' not followed by a host list is passed over for the next one to its left. If none
    // fits, user and password stay unset and the hosts begin right after "://".
    for (std::size_t at = url.rfind('@'); at != std::string_view::npos && at >= authority;
         at = at > 0 ? url.rfind('@', at - 1) : std::string_view::npos) {
        const std::size_t end = std::min(url.find_first_of("/?#", at + 1), url.size());
        if (HostLike(url.substr(at + 1, end - at - 1))) {
            // The first colon ends the user, so later ones belong to the password. With no colon
            // find gives npos: min then ends the user at the '@', and no password is set.
            const std::size_t colon = url.find(':', authority);
            parts.user = Span{authority, std::min(colon, at)};
            if (colon < at) {
                parts.password = Span{colon + 1, at};
            }
            hosts = at + 1;
            break;
        }
    }
    const std::size_t hostsEnd = std::min(url.find_first_of("/?", hosts), url.size());
    parts.hosts = {hosts, hostsEnd};
    // Searched from the end of the hosts, so a '?' within the password does not start the query.
    const std::size_t query = std::min(url.find('?', hostsEnd), url.size());
    if (hostsEnd < url.size() && url[hostsEnd] == '/') {
        parts.database = Span{hostsEnd + 1, query};
    }
    for (std::size_t from = query + 1; from <= url.size() && query < url.size();) {
        const std::size_t end = std::min(url.find('&', from), url.size());
        // This may be npos or lie in a later piece; only an '=' before end belongs to this one. In
        // password=a&b&sslmode=x the piece "b" has none, so the password's value grows to "a&b".
        const std::size_t equals = url.find('=', from);
        if (equals < end) {
            parts.parameters.push_back({{from, equals}, {equals + 1, end}});
        } else if (!parts.parameters.empty() &&
                   IsSecretKey(url.substr(parts.parameters.back().key.begin,
                                          parts.parameters.back().key.size()))) {
            // No parameter of its own: a password's '&', left unencoded.
            parts.parameters.back().value.end = end;
        }
        from = end + 1;
    }
    return parts;
}

bool IsSecretKey(std::string_view key) {
    return Lower(key, "password") || Lower(key, "sslpassword");
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (EncodedAt(text, i)) {
            // "%40" gives 4 * 16 + 0 = 64, which is '@'. The result is not decoded again: "%2540"
            // becomes "%40".
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string PercentEncoded(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The digits after a kept '%' pass as alphanumerics, so text already encoded comes out
        // unchanged, while a lone '%' becomes "%25".
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
            EncodedAt(text, i)) {
            out += text[i];
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        }
    }
    return out;
}

std::string UrlForLibpq(const std::string& url) {
    const std::optional<UrlParts> parts = ParseUrl(url);
    if (!IsPostgresScheme(url) || !parts) {
        return url;
    }
    std::string out;
    std::size_t from = 0;
    // Copies the text since the previous span as it stands, then the span encoded. The spans must
    // come in ascending order, as user, password and parameters do from ParseUrl.
    const auto encode = [&](const Span& span) {
        out += url.substr(from, span.begin - from) +
               PercentEncoded(std::string_view(url).substr(span.begin, span.size()));
        from = span.end;
    };
    if (parts->user) {
        encode(*parts->user);
    }
    if (parts->password) {
        encode(*parts->password);
    }
    for (const UrlParts::Parameter& p : parts->parameters) {
        if (IsSecretKey(std::string_view(url).substr(p.key.begin, p.key.size()))) {
            encode(p.value);
        }
    }
    return out + url.substr(from);
}

std::vector<std::string> UrlSecrets(const std::string& url) {
    std::vector<std::string> secrets;
    const auto add = [&](std::string_view raw) {
        // For p@ss the forms are p@ss, p@ss and p%40ss; duplicates stay in the list.
        for (const std::string& form :
             {std::string(raw), PercentDecoded(raw), PercentEncoded(raw)}) {
            if (!form.empty()) {
                secrets.push_back(form);
            }
            // libpq, given the URL as written, cuts a password at these and
            // may quote a piece: any piece long enough to tell goes too.
            for (std::size_t from = 0; from < form.size();) {
                const std::size_t end = std::min(form.find_first_of("&=@/:?# ", from), form.size());
                // A piece as long as the form is listed already. "ab@secret" adds "secret", but
                // not "ab", which is too short.
                if (end - from >= 3 && end - from < form.size()) {
                    secrets.push_back(form.substr(from, end - from));
                }
                from = end + 1;
            }
        }
    };
    if (const std::optional<UrlParts> parts = ParseUrl(url)) {
        if (parts->password) {
            add(std::string_view(url).substr(parts->password->begin, parts->password->size()));
        }
        for (const UrlParts::Parameter& p : parts->parameters) {
            if (IsSecretKey(std::string_view(url).substr(p.key.begin, p.key.size()))) {
                add(std::string_view(url).substr(p.value.begin, p.value.size()));
            }
        }
    }
    // Were "secret" masked before "ab@secret", the longer text would no longer match and "ab@"
    // would stay visible.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string RedactUrl(const std::string& url) {
    const std::optional<UrlParts> parts = ParseUrl(url);
    if (!parts) {
        // A sqlite path without "://" is shown whole; other text that does not parse is treated as
        // a keyword string such as "host=db password=x".
        return url.starts_with(kSqlite) ? url : MaskKeywordSecrets(url);
    }
    std::vector<Span> secrets;
    if (parts->password && parts->password->size() > 0) {
        secrets.push_back(*parts->password);
    }
    for (const UrlParts::Parameter& p : parts->parameters) {
        if (IsSecretKey(std::string_view(url).substr(p.key.begin, p.key.size())) &&
            p.value.size() > 0) {
            secrets.push_back(p.value);
        }
    }
    std::string out = url;
    // From the end, so that the spans before stay where they are.
    for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) {
        out.replace(it->begin, it->size(), kMask);
    }
    return out;
}

// Goes from the largest match to the smallest: the whole URL, as given or as UrlForLibpq writes
// it, then each secret by itself. The last two passes mask other URLs and key=value pairs in the
// message, whose secrets cannot be learned from url.
std::string RedactSecrets(const std::string& text, const std::string& url) {
    std::string out = text;
    const std::string shown = RedactUrl(url);
    for (const std::string& form : {url, UrlForLibpq(url)}) {
        if (form != shown) {
            ReplaceAll(out, form, shown);
        }
    }
    for (const std::string& secret : UrlSecrets(url)) {
        // Within the redacted URL the secret is masked already; elsewhere a
        // secret as short as "r" may take letters of the message with it,
        // which is the price of never showing it.
        const std::string marker = "\x01";
        ReplaceAll(out, shown, marker);
        ReplaceAll(out, secret, kMask);
        ReplaceAll(out, marker, shown);
    }
    return MaskKeywordSecrets(MaskEmbeddedUrls(out));
}

std::string UrlWithoutSecret(const std::string& url) {
    const std::optional<UrlParts> parts = ParseUrl(url);
    if (!parts) {
        return RedactUrl(url);
    }
    std::string out = url.substr(0, parts->password ? parts->password->begin - 1 : url.size());
    if (parts->password) {
        out += url.substr(parts->hosts.begin - 1);
    }
    // Again, now without the password: the spans are of this text.
    const std::optional<UrlParts> rest = ParseUrl(out);
    if (!rest || rest->parameters.empty()) {
        return out;
    }
    const std::size_t query = rest->parameters.front().key.begin;
    std::string kept;
    for (const UrlParts::Parameter& p : rest->parameters) {
        if (!IsSecretKey(std::string_view(out).substr(p.key.begin, p.key.size()))) {
            if (!kept.empty()) {
                kept += '&';
            }
            kept.append(out, p.key.begin, p.value.end - p.key.begin);
        }
    }
    // When no parameter is left, the separator before the first one goes too: "/x?password=p" ends
    // as "/x", but "/x?password=p&sslmode=require" as "/x?sslmode=require".
    return out.substr(0, kept.empty() ? query - 1 : query) + kept;
}

std::string StoreIdentity(const std::string& url) {
    namespace fs = std::filesystem;
    if (url.starts_with(kSqlite)) {
        std::error_code ignored;
        const fs::path path = fs::absolute(
            platform::PathFromUtf8(SqliteFilePath(url.substr(kSqlite.size()))), ignored);
        // The folder resolved, so that two spellings of one file are one
        // store; the file itself may not be there yet.
        fs::path folder = fs::weakly_canonical(path.parent_path(), ignored);
        // weakly_canonical returns an empty path on an error; the folder is then only normalized
        // as text, without resolving links.
        if (folder.empty()) {
            folder = path.parent_path().lexically_normal();
        }
        return std::string(kSqlite) + platform::Utf8FromPath(folder / path.filename());
    }
    const std::optional<UrlParts> parts = ParseUrl(url);
    if (!IsPostgresScheme(url) || !parts) {
        return UrlWithoutSecret(url);
    }
    // The URL's parameters win over its authority and path, as in libpq.
    const std::string hosts = Part(url, parts->hosts);
    const std::size_t portColon = hosts.rfind(':');
    // A ']' after the last colon means that colon is part of an IPv6 address: [::1] has no port,
    // [::1]:5432 has one.
    const bool hasPort = portColon != std::string::npos && hosts.find(']', portColon) == hosts.npos;
    std::string user = Parameter(url, *parts, "user").value_or(Part(url, parts->user));
    std::string host =
        Parameter(url, *parts, "host").value_or(hasPort ? hosts.substr(0, portColon) : hosts);
    std::string port =
        Parameter(url, *parts, "port").value_or(hasPort ? hosts.substr(portColon + 1) : "");
    std::string database = Parameter(url, *parts, "dbname").value_or(Part(url, parts->database));
    return "postgresql://" + user + "@" + host + ":" + port + "/" + database;
}

}  // namespace quillon::records
