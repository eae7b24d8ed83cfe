#pragma once
// Dispatch of requests to endpoints by method and path pattern ("{id}" matches one segment),
// with the faults of the control API applied and every request counted per line first.

#include <functional>
#include <string>
#include <vector>

#include "sim_state.h"
#include "support/http_test_server.h"

namespace corvalet::sim {

struct Call {
    SimState& sim;
    int line;  // 0..2 for a line, -1 for the control port
    const testing::TestRequest& request;
    std::vector<std::string> params;  // the segments that matched "{...}"
};

using Endpoint = std::function<testing::TestResponse(const Call&)>;

// A control request's JSON object body; an empty body is an empty object, anything else that is
// not an object is nothing.
std::optional<nlohmann::json> controlBody(const Call& call);

class Router {
public:
    void add(std::string method, std::string pattern, Endpoint endpoint);
    // Faults apply only when applyFaults is set (the lines, not the control port).
    testing::TestResponse dispatch(SimState& sim, int line, const testing::TestRequest& request,
                                   bool applyFaults) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        Endpoint endpoint;
    };
    std::vector<Route> routes_;
};

// One registration function per group of endpoints.
void addAccountEndpoints(Router& router);
void addModelEndpoints(Router& router);
void addControlEndpoints(Router& router);
void addUpdateEndpoints(Router& router);
void addUpdateControlEndpoints(Router& router);
void addMirrorControlEndpoints(Router& router);

}  // namespace corvalet::sim
