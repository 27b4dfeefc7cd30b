/*
 * Runs the credential store against an in-memory manager and checks both what the store returns
 * and how many entries it leaves behind. The tests cover secrets split over several entries, the
 * largest accepted sizes, and errors injected into single operations.
 */
#include <gtest/gtest.h>

#include <string>

#include "adapters/storage/credential_store.h"
#include "base/log.h"
#include "platform/sim/sim_credentials.h"

namespace voxella::platform {
namespace VOXELLA_FILE_LOCAL {

// The store against the simulated credential manager, whose limits and error numbers follow the
// real calls: a mismatch between the store's own checks and the manager's shows up here.
TEST(CredentialStoreOnSim, ChunkedSecretRoundTripsAndOverwritesCleanly) {
  sim::SimCredentials credentials;
  storage::CredentialStore store(credentials, "svc");
  std::string secret;
  // The repeating alphabet makes a lost or swapped chunk show up in the comparison, which a single
  // repeated letter would not.
  for (int i = 0; i < 2500; ++i) secret.push_back(static_cast<char>('A' + i % 26));

  ASSERT_TRUE(store.write_credential_chunked("auth_cn_token", secret));
  EXPECT_EQ(credentials.size(), 4u);
  EXPECT_EQ(store.read_credential_chunked("auth_cn_token"), secret);

  ASSERT_TRUE(store.write_credential_chunked("auth_cn_token", "short"));
  // Going from four entries to two shows that the shorter write also removed the surplus chunks of
  // the longer secret.
  EXPECT_EQ(credentials.size(), 2u);
  EXPECT_EQ(store.read_credential_chunked("auth_cn_token"), "short");

  ASSERT_TRUE(store.remove_credential_chunked("auth_cn_token"));
  EXPECT_EQ(credentials.size(), 0u);
}

TEST(CredentialStoreOnSim, LimitsMatchTheManagerAtTheirEdges) {
  sim::SimCredentials credentials;
  storage::CredentialStore store(credentials, "svc");
  EXPECT_TRUE(store.write_credential(std::string(513, 'k'), std::string(1280, 's')));
  EXPECT_EQ(store.read_credential(std::string(513, 'k')), std::string(1280, 's'));
  // Each refused call goes over one limit by one and keeps the other value small, so the two
  // limits are tested apart.
  EXPECT_FALSE(store.write_credential("k", std::string(1281, 's')));
  EXPECT_FALSE(store.write_credential(std::string(514, 'k'), "s"));
}

TEST(CredentialStoreOnSim, LogonSessionFaultGivesTheNoAccessText) {
  sim::SimCredentials credentials;
  storage::CredentialStore store(credentials, "svc");
  ASSERT_TRUE(store.write_credential("k", "s"));
  credentials.set_fault(sim::CredentialOp::Write, os::kErrorNoSuchLogonSession);
  credentials.set_fault(sim::CredentialOp::Read, os::kErrorNoSuchLogonSession);
  auto written = store.write_credential("k", "t");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"),
            std::string::npos);
  base::CapturedLines lines;
  // A failed read gives nullopt, and the captured log line carries the reason.
  EXPECT_EQ(store.read_credential("k"), std::nullopt);
  EXPECT_TRUE(lines.contains(
      "[credential] 读取 k 失败: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"));
  credentials.set_fault(sim::CredentialOp::Read, std::nullopt);
  // Reading "s" and not "t" shows that the failed write left the stored value alone.
  EXPECT_EQ(store.read_credential("k"), "s");
}

}  // namespace
}  // namespace voxella::platform
