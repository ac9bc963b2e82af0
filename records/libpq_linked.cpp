// The Windows build: libpq is linked in statically (scripts/build-libpq-mingw.sh),
// so the table is its functions' own addresses and is always there.

#include "records/libpq_loader.h"

namespace quillon::records {

const Libpq* LoadLibpq(std::string*) {
    static const Libpq linked = [] {
        Libpq table;
#define QUILLON_LIBPQ_LINK(name) table.name = &::name;
        QUILLON_LIBPQ_FUNCTIONS(QUILLON_LIBPQ_LINK)
#undef QUILLON_LIBPQ_LINK
        return table;
    }();
    return &linked;
}

}  // namespace quillon::records
