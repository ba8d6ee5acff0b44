#include "rtp_server/srtp_transforms.h"

// SHA-1's own state (SHA_CTX) is a plain structure that copies with a
// memcpy, where an EVP digest context is duplicated through its provider,
// an allocation and a free, twice per packet: the low-level calls are
// deprecated but not gone, and nothing else gives a state that cheap to
// restart from.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace k2v::rtp_server {

namespace {

constexpr size_t kBlock = 16;
// ICM counts blocks in the last two bytes of the counter block and wraps
// there without a carry: one IV runs through 65536 blocks at most.
constexpr uint64_t kBlocksPerIv = 65536;
// Keystream made per call of the block cipher: a packet's worth.
constexpr size_t kChunkBlocks = 96;
constexpr int kSha1Size = 20;
constexpr size_t kSha1Block = 64;

// ---- AES-128 integer counter mode (RFC 3711 section 4.1.1) ----

// The key is expanded once, into an ECB context that the whole stream
// uses; per packet only the counter block is set, and the keystream is the
// counter blocks encrypted in one call. (Counter mode in libcrypto itself
// would need its IV set through the provider's parameters each packet.)
struct CounterMode {
  EVP_CIPHER_CTX* context = nullptr;
  uint8_t offset[kBlock] = {};   // the session salt, its last two bytes zero
  uint8_t counter[kBlock] = {};  // the next block's counter
  uint8_t spare[kBlock] = {};    // keystream left over from the last block used
  size_t spare_used = kBlock;    // bytes of `spare` already used
  uint64_t blocks_left = 0;      // counter blocks this IV may still take
};

extern const srtp_cipher_type_t kCounterModeType;

void FreeCounterMode(CounterMode* state) {
  if (!state) return;
  EVP_CIPHER_CTX_free(state->context);  // wipes the expanded key
  OPENSSL_cleanse(state, sizeof *state);
  delete state;
}

srtp_err_status_t CounterAlloc(srtp_cipher_pointer_t* cipher, int key_len, int /*tag_len*/) {
  if (key_len != SRTP_AES_ICM_128_KEY_LEN_WSALT) return srtp_err_status_bad_param;
  auto* state = new (std::nothrow) CounterMode();
  auto* out = new (std::nothrow) srtp_cipher_t();
  if (state) state->context = EVP_CIPHER_CTX_new();
  if (!state || !state->context || !out) {
    FreeCounterMode(state);
    delete out;
    return srtp_err_status_alloc_fail;
  }
  out->type = &kCounterModeType;
  out->state = state;
  out->key_len = key_len;
  out->algorithm = SRTP_AES_ICM_128;
  *cipher = out;
  return srtp_err_status_ok;
}

srtp_err_status_t CounterDealloc(srtp_cipher_pointer_t cipher) {
  FreeCounterMode(static_cast<CounterMode*>(cipher->state));
  delete cipher;
  return srtp_err_status_ok;
}

// `key` is the 16-byte key followed by the 14-byte salt.
srtp_err_status_t CounterInit(void* opaque, const uint8_t* key) {
  auto* state = static_cast<CounterMode*>(opaque);
  if (EVP_EncryptInit_ex(state->context, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->context, 0) != 1) {
    return srtp_err_status_cipher_fail;
  }
  std::memcpy(state->offset, key + SRTP_AES_128_KEY_LEN, SRTP_SALT_LEN);
  state->offset[14] = state->offset[15] = 0;
  state->blocks_left = 0;
  state->spare_used = kBlock;
  return srtp_err_status_ok;
}

// Per packet: the first counter block is the salt XOR the packet's IV.
srtp_err_status_t CounterSetIv(void* opaque, uint8_t* iv, srtp_cipher_direction_t /*direction*/) {
  auto* state = static_cast<CounterMode*>(opaque);
  for (size_t i = 0; i < kBlock; ++i) state->counter[i] = state->offset[i] ^ iv[i];
  state->blocks_left = kBlocksPerIv;
  state->spare_used = kBlock;
  return srtp_err_status_ok;
}

// `blocks` blocks of keystream into `out`, the counter moved on past them.
bool Keystream(CounterMode* state, uint8_t* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) {
    std::memcpy(out + i * kBlock, state->counter, kBlock);
    if (++state->counter[15] == 0) ++state->counter[14];
  }
  int written = 0;
  const int length = static_cast<int>(blocks * kBlock);
  return EVP_EncryptUpdate(state->context, out, &written, out, length) == 1 && written == length;
}

// Encryption and decryption alike: the buffer XOR the keystream, which
// runs on from where the last call for this IV left it.
srtp_err_status_t CounterCrypt(void* opaque, uint8_t* buffer, unsigned int* octets) {
  auto* state = static_cast<CounterMode*>(opaque);
  size_t left = *octets;
  const size_t spare = kBlock - state->spare_used;
  // Past 65536 blocks the keystream of this IV would repeat.
  if (left > spare && (left - spare + kBlock - 1) / kBlock > state->blocks_left) {
    return srtp_err_status_terminus;
  }
  for (; left > 0 && state->spare_used < kBlock; --left) *buffer++ ^= state->spare[state->spare_used++];
  uint8_t stream[kChunkBlocks * kBlock];
  size_t streamed = 0;  // bytes of `stream` that held keystream
  bool ok = true;
  while (ok && left >= kBlock) {
    const size_t blocks = std::min(left / kBlock, kChunkBlocks);
    ok = Keystream(state, stream, blocks);
    streamed = std::max(streamed, blocks * kBlock);
    for (size_t i = 0; ok && i < blocks * kBlock; ++i) buffer[i] ^= stream[i];
    state->blocks_left -= blocks;
    buffer += blocks * kBlock;
    left -= blocks * kBlock;
  }
  if (ok && left > 0) {
    ok = Keystream(state, state->spare, 1);
    --state->blocks_left;
    state->spare_used = 0;
    for (; left > 0; --left) *buffer++ ^= state->spare[state->spare_used++];
  }
  OPENSSL_cleanse(stream, streamed);
  return ok ? srtp_err_status_ok : srtp_err_status_cipher_fail;
}

// RFC 3711 appendix B.2: the keystream's first two blocks for a zero index.
const uint8_t kCounterTestKey[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
uint8_t kCounterTestIndex[kBlock] = {};
const uint8_t kCounterTestPlain[32] = {};
const uint8_t kCounterTestKeystream[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                           0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                           0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t kCounterTest = {
    .key_length_octets = SRTP_AES_ICM_128_KEY_LEN_WSALT,
    .key = kCounterTestKey,
    .idx = kCounterTestIndex,
    .plaintext_length_octets = sizeof kCounterTestPlain,
    .plaintext = kCounterTestPlain,
    .ciphertext_length_octets = sizeof kCounterTestKeystream,
    .ciphertext = kCounterTestKeystream,
    .aad_length_octets = 0,
    .aad = nullptr,
    .tag_length_octets = 0,
    .next_test_case = nullptr,
};

const srtp_cipher_type_t kCounterModeType = {
    .alloc = CounterAlloc,
    .dealloc = CounterDealloc,
    .init = CounterInit,
    .set_aad = nullptr,
    .encrypt = CounterCrypt,
    .decrypt = CounterCrypt,
    .set_iv = CounterSetIv,
    .get_tag = nullptr,
    .description = "AES-128 integer counter mode (libcrypto AES, key expanded once)",
    .test_data = &kCounterTest,
    .id = SRTP_AES_ICM_128,
};

// ---- HMAC-SHA1 (RFC 2104) ----

// The SHA-1 states after the key's inner and outer pads, made once per
// key; each packet's tag starts from copies of them.
struct Hmac {
  SHA_CTX inner{};
  SHA_CTX outer{};
  SHA_CTX work{};
};

extern const srtp_auth_type_t kHmacType;

void FreeHmac(Hmac* state) {
  if (!state) return;
  OPENSSL_cleanse(state, sizeof *state);
  delete state;
}

srtp_err_status_t HmacAlloc(srtp_auth_pointer_t* auth, int key_len, int out_len) {
  if (key_len < 0 || key_len > kSha1Size || out_len < 0 || out_len > kSha1Size) {
    return srtp_err_status_bad_param;
  }
  auto* state = new (std::nothrow) Hmac();
  auto* out = new (std::nothrow) srtp_auth_t();
  if (!state || !out) {
    FreeHmac(state);
    delete out;
    return srtp_err_status_alloc_fail;
  }
  out->type = &kHmacType;
  out->state = state;
  out->out_len = out_len;
  out->key_len = key_len;
  out->prefix_len = 0;
  *auth = out;
  return srtp_err_status_ok;
}

srtp_err_status_t HmacDealloc(srtp_auth_pointer_t auth) {
  FreeHmac(static_cast<Hmac*>(auth->state));
  delete auth;
  return srtp_err_status_ok;
}

srtp_err_status_t HmacInit(void* opaque, const uint8_t* key, int key_len) {
  auto* state = static_cast<Hmac*>(opaque);
  if (key_len < 0 || key_len > kSha1Size) return srtp_err_status_bad_param;
  uint8_t pad[kSha1Block] = {};
  std::memcpy(pad, key, static_cast<size_t>(key_len));
  for (uint8_t& byte : pad) byte ^= 0x36;
  bool ok = SHA1_Init(&state->inner) == 1 && SHA1_Update(&state->inner, pad, sizeof pad) == 1;
  for (uint8_t& byte : pad) byte ^= 0x36 ^ 0x5c;
  ok = ok && SHA1_Init(&state->outer) == 1 && SHA1_Update(&state->outer, pad, sizeof pad) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  return ok ? srtp_err_status_ok : srtp_err_status_auth_fail;
}

srtp_err_status_t HmacStart(void* opaque) {
  auto* state = static_cast<Hmac*>(opaque);
  state->work = state->inner;
  return srtp_err_status_ok;
}

srtp_err_status_t HmacUpdate(void* opaque, const uint8_t* buffer, int octets) {
  auto* state = static_cast<Hmac*>(opaque);
  if (octets < 0) return srtp_err_status_bad_param;
  return SHA1_Update(&state->work, buffer, static_cast<size_t>(octets)) == 1 ? srtp_err_status_ok
                                                                             : srtp_err_status_auth_fail;
}

// The last bytes, then the tag's first `tag_len` bytes.
srtp_err_status_t HmacCompute(void* opaque, const uint8_t* buffer, int octets, int tag_len, uint8_t* tag) {
  auto* state = static_cast<Hmac*>(opaque);
  if (tag_len < 0 || tag_len > kSha1Size) return srtp_err_status_bad_param;
  if (const srtp_err_status_t status = HmacUpdate(opaque, buffer, octets); status != srtp_err_status_ok) {
    return status;
  }
  uint8_t digest[kSha1Size];
  bool ok = SHA1_Final(digest, &state->work) == 1;
  state->work = state->outer;
  ok = ok && SHA1_Update(&state->work, digest, sizeof digest) == 1 && SHA1_Final(digest, &state->work) == 1;
  if (ok) std::memcpy(tag, digest, static_cast<size_t>(tag_len));
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(&state->work, sizeof state->work);
  return ok ? srtp_err_status_ok : srtp_err_status_auth_fail;
}

// RFC 2202 test case 1.
const uint8_t kHmacTestKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                  0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t kHmacTestData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t kHmacTestTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                  0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kHmacTest = {
    .key_length_octets = sizeof kHmacTestKey,
    .key = kHmacTestKey,
    .data_length_octets = sizeof kHmacTestData,
    .data = kHmacTestData,
    .tag_length_octets = sizeof kHmacTestTag,
    .tag = kHmacTestTag,
    .next_test_case = nullptr,
};

const srtp_auth_type_t kHmacType = {
    .alloc = HmacAlloc,
    .dealloc = HmacDealloc,
    .init = HmacInit,
    .compute = HmacCompute,
    .update = HmacUpdate,
    .start = HmacStart,
    .description = "HMAC-SHA1 (libcrypto SHA-1, pads hashed once per key)",
    .test_data = &kHmacTest,
    .id = SRTP_HMAC_SHA1,
};

}  // namespace

bool InstallSrtpTransforms(std::string* error) {
  srtp_err_status_t status = srtp_replace_cipher_type(&kCounterModeType, SRTP_AES_ICM_128);
  if (status != srtp_err_status_ok) {
    if (error) *error = "AES counter mode refused: " + std::to_string(static_cast<int>(status));
    return false;
  }
  status = srtp_replace_auth_type(&kHmacType, SRTP_HMAC_SHA1);
  if (status != srtp_err_status_ok) {
    if (error) *error = "HMAC-SHA1 refused: " + std::to_string(static_cast<int>(status));
    return false;
  }
  return true;
}

}  // namespace k2v::rtp_server
