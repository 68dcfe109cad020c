/*
 * Runs SystemPassword against a real JSON file in a temporary folder. Each test writes a digest to
 * the file, calls matches() or change(), and then reads the file back or asks for a match again.
 * The loader between the two belongs to the password, but the fixture keeps a pointer to it so
 * that a test can make its writes fail.
 */
#include "GlobalConfigurationFile.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/system-state/SystemPassword.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::Testing;

namespace {

class SystemPasswordTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::filesystem::path file = folder / "configuration" / "global-configuration.json";
    // Must stay declared before password, whose initialiser takes this pointer into a unique_ptr.
    // The fixture never deletes it.
    SystemService::Testing::GlobalConfigurationFile* loader = new SystemService::Testing::GlobalConfigurationFile(file);
    SystemPassword password{std::unique_ptr<IConfigurationLoader>(loader)};

    void writeStoredDigest(std::string const& digest) {
        writeTextFile(file, R"({"logLevel": "info", "passwordHash": ")" + digest + R"("})");
    }
    nlohmann::json stored() const { return nlohmann::json::parse(readTextFile(file)); }
};

}  // namespace

TEST_F(SystemPasswordTest, ChangeStoresTheDigestTheOpensslToolComputesAndKeepsTheOtherKeys) {
    writeStoredDigest(Base64Hasher::saltAndHashPassword("factory"));
    EXPECT_TRUE(password.matches("factory"));
    EXPECT_FALSE(password.matches("Factory"));
    EXPECT_FALSE(password.matches(""));

    EXPECT_FALSE(password.change("wrong", "new secret"));
    EXPECT_EQ(stored()["passwordHash"], Base64Hasher::saltAndHashPassword("factory"));

    ASSERT_TRUE(password.change("factory", "new secret"));
    // Works the digest out without the hasher under test. printf adds no newline to the hashed
    // text and -w0 none to the output, so the two strings can be compared as they are.
    auto const expected = runCommand("printf '%s' 'new secretVodurodove' | openssl dgst -sha256 -binary | base64 -w0");
    EXPECT_EQ(stored()["passwordHash"], expected.output);
    EXPECT_EQ(stored()["logLevel"], "info");
    EXPECT_TRUE(password.matches("new secret"));
    EXPECT_FALSE(password.matches("factory"));
}

TEST_F(SystemPasswordTest, TheStoredDigestIsReadAtEveryCheckAndTheLastOneStaysWhileTheFileIsUnreadable) {
    writeStoredDigest(Base64Hasher::saltAndHashPassword("first"));
    EXPECT_TRUE(password.matches("first"));

    // Changed by hand (or by the other server instance's holder in an older
    // program): the next check follows the file.
    writeStoredDigest(Base64Hasher::saltAndHashPassword("second"));
    EXPECT_TRUE(password.matches("second"));
    EXPECT_FALSE(password.matches("first"));

    LogCapture log;
    writeTextFile(file, "{ not json");
    // The file no longer parses, so this match can only come from the digest kept from an earlier
    // check.
    EXPECT_TRUE(password.matches("second"));
    EXPECT_TRUE(log.contains("system: Couldn't read the password digest from the global configuration"));
}

TEST_F(SystemPasswordTest, AFailedWriteRaisesAndTheOldPasswordStays) {
    writeStoredDigest(Base64Hasher::saltAndHashPassword("old"));
    // The first digest is already on disk, written without the loader, so only the write inside
    // change() fails.
    loader->failWrites = true;
    EXPECT_THROW(password.change("old", "new"), std::runtime_error);
    EXPECT_TRUE(password.matches("old"));
    // The new digest must not linger in memory after the write that failed.
    EXPECT_FALSE(password.matches("new"));
}
