#pragma once
// The libpq functions the PostgreSQL store calls, as a table. On Linux the
// library is loaded with dlopen the first time a PostgreSQL URL is used
// (libpq_loader.cpp): most runs never use one, and mapping libpq with the
// thirty-odd libraries it pulls in (Kerberos, LDAP, GnuTLS, OpenSSL) would
// otherwise cost every run of quillon-cli most of its start-up. The Windows
// build links libpq statically and fills the table from it
// (libpq_linked.cpp). CMake picks which file.

#include <libpq-fe.h>

#include <optional>
#include <string>

namespace quillon::records {

// Every function the store calls, once: the table's members and the names
// the loader looks up both come from this list.
#define QUILLON_LIBPQ_FUNCTIONS(X) \
    X(PQcancel)                    \
    X(PQclear)                     \
    X(PQconnectPoll)               \
    X(PQconnectStartParams)        \
    X(PQconninfoFree)              \
    X(PQconninfoParse)             \
    X(PQconsumeInput)              \
    X(PQerrorMessage)              \
    X(PQfinish)                    \
    X(PQflush)                     \
    X(PQfreeCancel)                \
    X(PQfreemem)                   \
    X(PQgetCancel)                 \
    X(PQgetResult)                 \
    X(PQgetisnull)                 \
    X(PQgetlength)                 \
    X(PQgetvalue)                  \
    X(PQisBusy)                    \
    X(PQnfields)                   \
    X(PQntuples)                   \
    X(PQresultErrorField)          \
    X(PQresultErrorMessage)        \
    X(PQresultStatus)              \
    X(PQsendQueryParams)           \
    X(PQsetNoticeProcessor)        \
    X(PQsetnonblocking)            \
    X(PQsocket)                    \
    X(PQstatus)

// Called by libpq's own names: pq.PQclear(result). Plain function
// pointers, so that a table kept until the process ends needs no
// destructor.
struct Libpq {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member, which takes none
#define QUILLON_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    QUILLON_LIBPQ_FUNCTIONS(QUILLON_LIBPQ_MEMBER)
#undef QUILLON_LIBPQ_MEMBER
};

// The library, loaded on the first call and kept for the rest of the
// process; null, with a sentence for the operator in *error, when it cannot
// be loaded (a later call tries again). Thread-safe.
const Libpq* LoadLibpq(std::string* error);

// The dlopen build's loader itself, from `file` (a name as dlopen takes
// it), neither kept nor shared: LoadLibpq's work, and its tests' way to name
// a library that is not there. A library that loads but lacks a function is
// closed again. Linux only.
std::optional<Libpq> LoadLibpqFrom(const char* file, std::string* error);

}  // namespace quillon::records
