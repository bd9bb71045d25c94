#include "testkit/os/isolation.hpp"

namespace testkit {

std::string isolation_layers() {
    return {};
}

std::optional<std::string> isolation_refused() {
    // An AppContainer could do on Windows what the namespaces do on Linux; it is not built.
    return "isolation is only available on Linux";
}

}  // namespace testkit
