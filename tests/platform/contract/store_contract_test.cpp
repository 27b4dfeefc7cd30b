// Contracts of the credential, registry, known-folder, process and COM ports.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Exercises the credential, registry, known-folder, process and COM ports of each environment from
// contract_envs(), mostly by writing something, reading it back and checking the exact error once
// it is absent. The fixture only holds the environment and builds credentials. Credential,
// registry and missing-program names come from unique_name, so leftovers from another run do not
// upset the checks that expect nothing to be there. Tests that write credentials or values also
// delete them, which doubles as the check for deletion.
class StoreContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  static os::Credential generic(std::u16string target, std::string_view secret) {
    os::Credential c;
    c.type = os::kCredTypeGeneric;
    c.target_name = std::move(target);
    c.user_name = u"user";
    c.persist = os::kCredPersistEnterprise;
    // The blob is the secret as UTF-16, low byte first and without a terminator: "first" is five
    // units and so ten bytes, beginning 0x66 0x00.
    for (char16_t u : u16(secret)) {
      c.blob.push_back(static_cast<std::byte>(u & 0xFF));
      c.blob.push_back(static_cast<std::byte>(u >> 8));
    }
    return c;
  }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(StoreContract, CredentialsRoundTripAndMissingOnesAreNotFound) {
  auto& creds = env_->ports().credentials;
  std::u16string target = u16(unique_name("voxella-contract.key"));
  // Reading and deleting are both tried before the first write, so absence is reported as an error
  // by each of them and not as an empty credential or a silent success.
  EXPECT_EQ(creds.cred_read(target, os::kCredTypeGeneric, 0).error(), os::kErrorNotFound);
  EXPECT_EQ(creds.cred_delete(target, os::kCredTypeGeneric, 0).error(), os::kErrorNotFound);

  ASSERT_TRUE(creds.cred_write(generic(target, "first"), 0).ok());
  ASSERT_TRUE(creds.cred_write(generic(target, "sécond"), 0).ok());  // a write replaces
  auto read = creds.cred_read(target, os::kCredTypeGeneric, 0);
  ASSERT_TRUE(read.ok());
  // The expected bytes are built by the same helper, so this compares the whole encoded secret,
  // the non-ASCII letter included.
  EXPECT_EQ(read->blob, generic(target, "sécond").blob);
  EXPECT_EQ(read->user_name, u"user");
  // The credential still exists here, so the error can only come from the flags argument, not from
  // a missing target.
  EXPECT_EQ(creds.cred_read(target, os::kCredTypeGeneric, 0x10).error(), os::kErrorInvalidFlags);

  ASSERT_TRUE(creds.cred_delete(target, os::kCredTypeGeneric, 0).ok());
  EXPECT_EQ(creds.cred_read(target, os::kCredTypeGeneric, 0).error(), os::kErrorNotFound);
}

TEST_P(StoreContract, RegistryValuesNeedTheirKeyAndTheRightAccess) {
  auto& reg = env_->ports().registry;
  std::u16string sub_key = u"Software\\VoxellaContract\\" + u16(unique_name("run"));
  // Opening never creates: the key has to be missing until reg_create_key_ex runs below.
  EXPECT_EQ(reg.reg_open_key_ex(os::kHkeyCurrentUser, sub_key, os::kKeyRead).error(), os::kErrorFileNotFound);

  auto created = reg.reg_create_key_ex(os::kHkeyCurrentUser, sub_key, os::kRegOptionNonVolatile, os::kKeyAllAccess);
  ASSERT_TRUE(created.ok());
  os::RegKey key(reg, *created);
  // The key exists now but the value does not; a missing value gives the same error code as a
  // missing key.
  EXPECT_EQ(reg.reg_query_value_ex(key.get(), u"VOXELLA").error(), os::kErrorFileNotFound);
  EXPECT_EQ(reg.reg_delete_value(key.get(), u"VOXELLA").error(), os::kErrorFileNotFound);
  auto data = os::reg_sz_data(u"\"C:\\app.exe\" --autostart");
  ASSERT_TRUE(reg.reg_set_value_ex(key.get(), u"VOXELLA", os::kRegSz, data).ok());

  auto opened = reg.reg_open_key_ex(os::kHkeyCurrentUser, sub_key, os::kKeyRead);
  ASSERT_TRUE(opened.ok());
  os::RegKey read_only(reg, *opened);
  auto value = reg.reg_query_value_ex(read_only.get(), u"voxella");  // value names ignore case
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->type, os::kRegSz);
  // The inner quotes are part of the stored text and must survive, since they keep a path with
  // spaces together on a command line.
  EXPECT_EQ(*os::reg_sz_text(value->data), u"\"C:\\app.exe\" --autostart");
  // Access belongs to the handle, not to the key: this write is refused through the read-only
  // handle, while the delete through the all-access handle on the next line succeeds.
  EXPECT_EQ(reg.reg_set_value_ex(read_only.get(), u"Other", os::kRegSz, data).error(), os::kErrorAccessDenied);
  EXPECT_TRUE(reg.reg_delete_value(key.get(), u"VOXELLA").ok());
}

TEST_P(StoreContract, RunKeyValueReadsBackExactlyAsWritten) {
  auto& reg = env_->ports().registry;
  // This is the user's real Run key, shared with other programs. Creating a key that already
  // exists just opens it, and query plus set access is enough, because deleting a value needs only
  // the set right.
  auto created = reg.reg_create_key_ex(os::kHkeyCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                       os::kRegOptionNonVolatile, os::kKeyQueryValue | os::kKeySetValue);
  ASSERT_TRUE(created.ok()) << created.error();
  os::RegKey run(reg, *created);
  const std::u16string name = u16(unique_name("VoxellaContract"));
  const auto data = os::reg_sz_data(u"\"C:\\Program Files\\Voxella\\voxella.exe\" --autostart");
  ASSERT_TRUE(reg.reg_set_value_ex(run.get(), name, os::kRegSz, data).ok());
  auto value = reg.reg_query_value_ex(run.get(), name);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->type, os::kRegSz);
  EXPECT_EQ(value->data, data);  // byte for byte, terminating NUL included
  // Takes the entry out again, since Windows starts what this key lists at sign-in; the query that
  // follows confirms it is gone.
  ASSERT_TRUE(reg.reg_delete_value(run.get(), name).ok());
  EXPECT_EQ(reg.reg_query_value_ex(run.get(), name).error(), os::kErrorFileNotFound);
}

TEST_P(StoreContract, KnownFoldersExistAndDiffer) {
  auto& folders = env_->ports().known_folders;
  auto local = folders.sh_get_known_folder_path(os::KnownFolder::LocalAppData);
  auto profile = folders.sh_get_known_folder_path(os::KnownFolder::Profile);
  auto documents = folders.sh_get_known_folder_path(os::KnownFolder::Documents);
  auto temp = folders.get_temp_path();
  // All four results are checked before any is dereferenced in the loop and the comparisons below.
  ASSERT_TRUE(local.ok() && profile.ok() && documents.ok() && temp.ok());
  for (const auto* path : {&*local, &*profile, &*documents, &*temp}) {
    EXPECT_TRUE(std::filesystem::is_directory(*path)) << *path;
  }
  // Documents is compared with the other two because an environment that answered one directory
  // for everything would still pass the loop above.
  EXPECT_NE(*local, *documents);
  EXPECT_NE(*profile, *documents);
}

TEST_P(StoreContract, SpawningAMissingProgramIsFileNotFound) {
  auto& processes = env_->ports().processes;
  auto exe = processes.current_exe();
  ASSERT_TRUE(exe.ok());
  EXPECT_FALSE(exe->empty());
  // A missing program in a folder that exists (a missing folder is ERROR_PATH_NOT_FOUND).
  auto temp = env_->ports().known_folders.get_temp_path();
  ASSERT_TRUE(temp.ok());
  auto missing = (*temp / (unique_name("missing") + ".exe")).u16string();
  auto child = processes.spawn(missing, {u"--flag"});
  EXPECT_EQ(child.error(), os::kErrorFileNotFound);
}

TEST_P(StoreContract, ComInitialisationCountsPerThreadAndRefusesAnotherApartment) {
  auto& com = env_->ports().com;
  std::uint32_t first = 0, second = 0, other_mode = 0;
  // COM's state is kept per thread, so a new thread starts uninitialised and the first call really
  // is the first. The join also makes the three results readable here without a lock.
  std::thread([&] {
    first = com.co_initialize_ex(os::kCoinitApartmentThreaded);
    second = com.co_initialize_ex(os::kCoinitApartmentThreaded);
    other_mode = com.co_initialize_ex(os::kCoinitMultithreaded);
    // Two calls for three initialisations: the refused one does not count and must not be
    // balanced, whereas the S_FALSE one does count.
    com.co_uninitialize();
    com.co_uninitialize();
  }).join();
  EXPECT_EQ(first, os::kSOk);
  EXPECT_EQ(second, os::kSFalse);
  EXPECT_EQ(other_mode, os::kRpcEChangedMode);
}

INSTANTIATE_TEST_SUITE_P(Ports, StoreContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace
}  // namespace voxella::platform::testing
