/*
 * Saves, reads and damages credentials files on disk and checks what comes back. Without a
 * production secret a save writes two files: a key file holding nonce and key, and a credentials
 * file holding a 64-character digest of the JSON followed by its ciphertext. With such a secret
 * the key material comes from the secret and no key file is written. The tests capture the bytes
 * of good saves, cut, flip or recombine them, write them back and read again, so the order of
 * steps inside a test matters.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "tests/unit/src/credentials/support.hpp"

namespace kestrova::credentials::testing {
namespace {

// The password is fixed, so two of these records are equal exactly when their names are, which
// lets a test tell by name which save it has read back.
Credentials with_superowner(std::string name) {
  Credentials record;
  record.superowner = {std::move(name), "pw"};
  return record;
}

class CredentialsFileTest : public CredentialsFixture {};

TEST_F(CredentialsFileTest, FirstSaveWritesKeyFileAndReadsBack) {
  auto file = make_file();
  const Credentials record = with_superowner("root");
  ASSERT_TRUE(file->save_to_file(record));
  const std::string key_file = read_file(paths_.key);
  EXPECT_EQ(key_file.size(), kSecretLength);
  // Masking with perms::all leaves out bits such as set-uid and compares the rest as a whole, so
  // any group or other access fails the test as well.
  EXPECT_EQ(std::filesystem::status(paths_.key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string json = record.to_json_text().value();
  const std::string bytes = read_file(paths_.credentials);
  // The 80 bytes are 64 digest characters plus 16 that encryption adds to the text: a JSON of 100
  // bytes makes a file of 180.
  EXPECT_EQ(bytes.size(), json.size() + 80);
  EXPECT_EQ(bytes.substr(0, 64), traits::hash_data(json));

  // The key file is nonce first, then key.
  KeyMaterial material;
  // The production secret has the opposite order, key before nonce, so its bytes cannot be used as
  // a key file unchanged.
  std::memcpy(material.nonce.data(), key_file.data(), kNonceLength);
  std::memcpy(material.key.data(), key_file.data() + kNonceLength, kKeyLength);
  EXPECT_EQ(decrypt_record_text(bytes, material).value(), json);
  // A second object does the reading, so the record has to come from the two files and not from
  // anything the first object holds.
  EXPECT_EQ(make_file()->read_from_file().value(), record);
}

TEST_F(CredentialsFileTest, EverySaveTakesAFreshNonce) {
  auto file = make_file();
  ASSERT_TRUE(file->save_to_file(with_superowner("a")));
  const std::string first_key = read_file(paths_.key);
  const std::string first_file = read_file(paths_.credentials);
  ASSERT_TRUE(file->save_to_file(with_superowner("a")));
  // One pair is 44 bytes; 88 here would mean the finished save had left the previous pair in the
  // file.
  EXPECT_EQ(read_file(paths_.key).size(), kSecretLength);
  EXPECT_NE(read_file(paths_.key).substr(0, kNonceLength), first_key.substr(0, kNonceLength));
  EXPECT_NE(read_file(paths_.credentials), first_file);  // same record, other ciphertext
  EXPECT_EQ(file->read_from_file().value(), with_superowner("a"));
}

// A save cut short between its steps leaves two pairs in the key file; either file state stays readable,
// and reading the new one finishes the save.
TEST_F(CredentialsFileTest, InterruptedSaveStaysReadable) {
  auto file = make_file();
  ASSERT_TRUE(file->save_to_file(with_superowner("old")));
  // Each pair and file is copied before the next save, which replaces both. The crash states below
  // are then put together from these copies.
  const std::string old_pair = read_file(paths_.key);
  const std::string old_file = read_file(paths_.credentials);
  ASSERT_TRUE(file->save_to_file(with_superowner("new")));
  const std::string new_pair = read_file(paths_.key);
  const std::string new_file = read_file(paths_.credentials);

  // Crash after the key file got both pairs, before the credentials file was replaced.
  write_file(paths_.key, old_pair + new_pair);
  // The key file now holds 88 bytes, and its first pair is the one that opens this file.
  write_file(paths_.credentials, old_file);
  EXPECT_EQ(file->read_from_file().value(), with_superowner("old"));
  // A save from this state keeps the pair that opens the current file in front.
  ASSERT_TRUE(file->save_to_file(with_superowner("third")));
  EXPECT_EQ(file->read_from_file().value(), with_superowner("third"));

  // Crash after the credentials file was replaced, before the key file lost its first pair.
  write_file(paths_.key, old_pair + new_pair);
  // The first pair does not open this file, so the read has to go on to the second.
  write_file(paths_.credentials, new_file);
  EXPECT_EQ(file->read_from_file().value(), with_superowner("new"));
  // Reading has a side effect here: once the second pair has opened the file, the key file shrinks
  // from 88 bytes to the 44 of that pair.
  EXPECT_EQ(read_file(paths_.key), new_pair);
}

TEST_F(CredentialsFileTest, ProductionSecretWritesNoKeyFile) {
  // Only the first 44 bytes count. This secret has 56, yet the bare kSecret opens the same file
  // below.
  auto file = make_file(kSecret + "ignored tail");
  EXPECT_TRUE(file->uses_production_secret());
  ASSERT_TRUE(file->save_to_file(with_superowner("root")));
  EXPECT_FALSE(std::filesystem::exists(paths_.key));
  EXPECT_EQ(make_file(kSecret)->read_from_file().value(), with_superowner("root"));
  // The credentials file does exist at this point. What is not found is the key file, which a
  // reader without a secret needs.
  auto without = make_file()->read_from_file();
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().is_not_found());
  // 43 bytes is no secret: the key file is used.
  EXPECT_FALSE(make_file(kSecret.substr(0, 43))->uses_production_secret());
}

TEST_F(CredentialsFileTest, NewSecretSwitchesOnlyAfterASuccessfulSave) {
  auto file = make_file();
  ASSERT_TRUE(file->save_to_file(with_superowner("root")));
  const std::string before = read_file(paths_.credentials);

  // One byte short of the required 44, so the call is refused for its length, before the blocked
  // save below is tried.
  auto too_short = file->save_with_new_secret(with_superowner("root"), kSecret.substr(0, 43));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message, kInvalidSecretLength);
  // The secret is now long enough and the write itself fails. The object must then stay with the
  // key file: had it switched anyway, it could no longer read the unchanged credentials file.
  block_saves(paths_.credentials);
  EXPECT_FALSE(file->save_with_new_secret(with_superowner("root"), kSecret));
  EXPECT_FALSE(file->uses_production_secret());
  EXPECT_EQ(read_file(paths_.credentials), before);
  EXPECT_EQ(file->read_from_file().value(), with_superowner("root"));

  unblock_saves(paths_.credentials);
  ASSERT_TRUE(file->save_with_new_secret(with_superowner("root"), kSecret + "123456"));
  EXPECT_TRUE(file->uses_production_secret());
  EXPECT_EQ(file->read_from_file().value(), with_superowner("root"));
  EXPECT_EQ(make_file(kSecret)->read_from_file().value(), with_superowner("root"));
  // With the key file gone, the last read can only succeed through the new secret.
  ASSERT_TRUE(file->remove_key_file());
  EXPECT_TRUE(file->remove_key_file());  // already absent
  EXPECT_EQ(file->read_from_file().value(), with_superowner("root"));
}

TEST_F(CredentialsFileTest, ReadFailures) {
  auto file = make_file();
  ASSERT_TRUE(file->save_to_file(with_superowner("root")));
  const std::string good = read_file(paths_.credentials);
  // Leaves the given bytes on disk and reads them with a new object, so each call starts from the
  // file it is given and not from the previous damage.
  const auto message = [&](const std::string& bytes) {
    write_file(paths_.credentials, bytes);
    auto read = make_file()->read_from_file();
    return read ? std::string("ok") : read.error().message;
  };
  std::string flipped = good;
  // Offset 70 lies behind the 64 digest characters, inside the ciphertext.
  flipped[70] ^= 0x01;
  EXPECT_EQ(message(flipped), "Decryption failed");
  flipped = good;
  flipped.back() ^= 0x80;
  EXPECT_EQ(message(flipped), "Decryption failed");
  flipped = good;
  // Picks a letter that differs from the present one, so the digest really changes. The ciphertext
  // is intact and still decrypts, which leaves the digest comparison as the step that fails.
  flipped[3] = flipped[3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(message(flipped), "Data integrity check failed");
  // 63 bytes cannot fill the digest. With 79 the digest is complete, but the 15 bytes left are
  // fewer than the 16 that encryption adds, so decryption fails instead.
  EXPECT_EQ(message(good.substr(0, 63)), "early eof");
  EXPECT_EQ(message(good.substr(0, 64 + 15)), "Decryption failed");
  EXPECT_EQ(message(good), "ok");

  const std::string key = read_file(paths_.key);
  write_file(paths_.key, key + "x");  // bytes after the 44th are ignored
  EXPECT_EQ(message(good), "ok");
  // The same message as for a short credentials file, this time caused by a key file of 43 bytes.
  write_file(paths_.key, key.substr(0, 43));
  EXPECT_EQ(message(good), "early eof");
  std::filesystem::remove(paths_.key);
  auto missing = make_file()->read_from_file();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // Saving is refused while a credentials file exists that has lost its key; only when that file
  // is gone too does a save make a new key, as the next test shows.
  EXPECT_FALSE(make_file()->save_to_file(with_superowner("x")));  // the key of the present file is gone
}

TEST_F(CredentialsFileTest, DeletedCredentialsFileGetsANewKey) {
  auto file = make_file();
  ASSERT_TRUE(file->save_to_file(with_superowner("root")));
  const std::string key = read_file(paths_.key);
  // Nothing on disk depends on the old key any more, so the next save may replace it.
  std::filesystem::remove(paths_.credentials);
  ASSERT_TRUE(file->save_to_file(Credentials{}));
  EXPECT_NE(read_file(paths_.key), key);
  EXPECT_EQ(file->read_from_file().value(), Credentials{});
}

TEST_F(CredentialsFileTest, LoadOrCreate) {
  auto file = make_file();
  auto created = load_or_create(*file);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, Credentials{});
  EXPECT_TRUE(std::filesystem::exists(paths_.credentials));

  ASSERT_TRUE(file->save_to_file(with_superowner("root")));
  EXPECT_EQ(load_or_create(*file).value(), with_superowner("root"));

  std::string bytes = read_file(paths_.credentials);
  // Damages the digest only; the error has to name the file without its directory.
  bytes[0] = bytes[0] == 'a' ? 'b' : 'a';
  write_file(paths_.credentials, bytes);
  auto tampered = load_or_create(*file);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "Data integrity check failed: \"credentials.qzel\"");
  EXPECT_TRUE(tampered.error().to_stderr);

  // Puts back the correct first digest character, so that the flipped ciphertext byte is the only
  // damage left.
  bytes[0] = traits::hash_data(with_superowner("root").to_json_text().value())[0];
  bytes[80] ^= 0x10;
  write_file(paths_.credentials, bytes);
  auto undecryptable = load_or_create(*file);
  ASSERT_FALSE(undecryptable);
  EXPECT_EQ(undecryptable.error().message, "Decryption failed: \"credentials.qzel\"");
  EXPECT_EQ(read_file(paths_.credentials), bytes);  // never replaced

  // Unparsable plaintext under a good digest is replaced by empty credentials.
  write_file(paths_.credentials, encrypt_record_text("[1]", *key_material_from_secret(kSecret)));
  // The bytes were encrypted with the material of kSecret, so the reader needs that secret to get
  // as far as parsing. "[1]" is valid JSON but no credentials object.
  auto replaced = load_or_create(*make_file(kSecret));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, Credentials{});
}

}  // namespace
}  // namespace kestrova::credentials::testing
