// The credential store on each implementation of the credential port: its own limits must agree
// with the manager's, and a chunked secret must survive the real write and read calls.

#include <gtest/gtest.h>

#include "adapters/storage/credential_store.h"
#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

class CredentialStoreContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(CredentialStoreContract, ChunkedSecretReadsBackAndRemovesCompletely) {
  storage::CredentialStore store(env_->ports().credentials, unique_name("voxella-contract"));
  std::string secret;
  for (int i = 0; i < 1500; ++i) secret += (i % 100 == 0) ? "😀" : std::string(1, static_cast<char>('a' + i % 26));

  ASSERT_TRUE(store.write_credential_chunked("auth_cn_token", secret));  // two chunks and the count
  EXPECT_EQ(store.read_credential("auth_cn_token"), "2");
  EXPECT_EQ(store.read_credential_chunked("auth_cn_token"), secret);

  ASSERT_TRUE(store.write_credential_chunked("auth_cn_token", "short"));
  EXPECT_EQ(store.read_credential("auth_cn_token.c1"), std::nullopt);
  EXPECT_EQ(store.read_credential_chunked("auth_cn_token"), "short");

  ASSERT_TRUE(store.remove_credential_chunked("auth_cn_token"));
  EXPECT_EQ(store.read_credential("auth_cn_token"), std::nullopt);
  EXPECT_EQ(store.read_credential("auth_cn_token.c0"), std::nullopt);
}

TEST_P(CredentialStoreContract, LargestSecretTheStoreAllowsIsAccepted) {
  // Keys stay short here: Wine keeps credentials under registry keys named by the target, which
  // caps target names near 255 units where Windows allows 32767.
  storage::CredentialStore store(env_->ports().credentials, unique_name("voxella-contract"));
  const std::string bmp(1280, 's');
  auto written = store.write_credential("largest", bmp);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(store.read_credential("largest"), bmp);
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "😀";  // 1280 UTF-16 units in 640 characters
  written = store.write_credential("largest", astral);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(store.read_credential("largest"), astral);
  EXPECT_FALSE(store.write_credential("largest", astral + "x"));
  ASSERT_TRUE(store.remove_credential("largest"));
}

INSTANTIATE_TEST_SUITE_P(Ports, CredentialStoreContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace

}  // namespace voxella::platform::testing
