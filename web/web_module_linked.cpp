// Windows: the pages are built into the program.

#include "web/web_module.h"

namespace quillon::web {

const WebModule* LoadWebModule(std::string*) {
    return quillon_web_module();
}

}  // namespace quillon::web
