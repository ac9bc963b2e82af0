// libpq as the PostgreSQL store loads it: the library that is there loads
// once and its table calls the functions it names; one that is missing, or
// that is no libpq, is refused with its name and the package to install.

#include "records/libpq_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillon::records {
namespace {

TEST(LibpqLoader, LoadsOnceAndCallsTheFunctionsItNames) {
    std::string error;
    const Libpq* pq = LoadLibpq(&error);
    ASSERT_NE(pq, nullptr) << error;
    EXPECT_EQ(LoadLibpq(&error), pq);

    // Each slot holds its own function: the parse fills dbname, and the
    // option list is freed by the function of that name.
    char* message = nullptr;
    PQconninfoOption* options =
        pq->PQconninfoParse("postgresql://station@db.example:5433/line4", &message);
    ASSERT_NE(options, nullptr) << (message != nullptr ? message : "");
    std::string dbname;
    std::string port;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val != nullptr && std::strcmp(o->keyword, "dbname") == 0) {
            dbname = o->val;
        } else if (o->val != nullptr && std::strcmp(o->keyword, "port") == 0) {
            port = o->val;
        }
    }
    pq->PQconninfoFree(options);
    EXPECT_EQ(dbname, "line4");
    EXPECT_EQ(port, "5433");

    // A refusal's message comes back to be freed by the same library.
    EXPECT_EQ(pq->PQconninfoParse("host=a nosuchkeyword=1", &message), nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("nosuchkeyword"), std::string::npos) << message;
    pq->PQfreemem(message);
}

TEST(LibpqLoader, RefusesWhatIsNoLibpqNamingItAndThePackage) {
    const std::filesystem::path text =
        std::filesystem::path(testing::TempDir()) / "quillon-not-a-library.so.5";
    std::ofstream(text) << "not a shared object\n";
    const std::string textPath = text.string();
    struct Case {
        const char* what;
        std::string file;
        const char* why;  // a part of the message that says which failure it was
    };
    const Case cases[] = {
        {"a library that is not installed", "libquillon-absent.so.5",
         "cannot open shared object file"},
        {"a file that is no shared object", textPath, "cannot be loaded"},
        // It loads, and is then closed again: it has none of the functions.
        {"a library that is no libpq", "libc.so.6", "it lacks PQcancel, PQclear,"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadLibpqFrom(c.file.c_str(), &error)) << c.what;
        EXPECT_NE(error.find(c.file), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find("the package libpq5"), std::string::npos) << c.what << ": " << error;
    }
    std::filesystem::remove(text);
}

}  // namespace
}  // namespace quillon::records
