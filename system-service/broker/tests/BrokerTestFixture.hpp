#pragma once

// The fixture lives with the shared test helpers now. This forwarder stays
// only while tests of other modules still add this folder to their include
// path; they should include "ostrel/testing/BrokerTestFixture.hpp" instead.
#include "ostrel/testing/BrokerTestFixture.hpp"
