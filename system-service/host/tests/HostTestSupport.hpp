#pragma once

// The helpers live with the shared test helpers now. This forwarder stays
// only while tests of other modules still add this folder to their include
// path; they should include "ostrel/testing/HostTestSupport.hpp" instead.
#include "ostrel/testing/HostTestSupport.hpp"
