#include "net/auth.h"

#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/md4.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrix {
namespace {

std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

template <std::size_t N>
std::vector<std::uint8_t> Bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out(BASE64_DECODE_LENGTH(text.size()));
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t n = out.size();
  EXPECT_TRUE(base64_decode_update(&ctx, &n, out.data(), text.size(), text.data()));
  EXPECT_TRUE(base64_decode_final(&ctx));
  out.resize(n);
  return out;
}

std::uint32_t Le16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return m[at] | m[at + 1] << 8;
}
std::uint32_t Le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return Le16(m, at) | Le16(m, at + 2) << 16;
}

// The NTLM v1 example of Microsoft's "[MS-NLMP]: NT LAN Manager (NTLM) Authentication
// Protocol", section 4.2.2: user "User", domain "Domain", password "Password", server
// challenge 01 23 45 67 89 ab cd ef.
constexpr NtlmServerChallenge kExampleChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// [MS-NLMP] 4.2.2.1.1 LMOWFv1() and 4.2.2.1.2 NTOWFv1().
constexpr const char* kExampleLmHash = "e5 2c ac 67 41 9a 9a 22 4a 3b 10 8f 3f a6 cb 6d";
constexpr const char* kExampleNtHash = "a4 f4 9c 40 65 10 bd ca b6 82 4e e7 c3 0f d8 52";
// [MS-NLMP] 4.2.2.2.2 LMv1 Response and 4.2.2.2.1 NTLMv1 Response.
constexpr const char* kExampleLmResponse =
    "98 de f7 b8 7f 88 aa 5d af e2 df 77 96 88 a1 72 de f1 1c 7d 5c cd ef 13";
constexpr const char* kExampleNtResponse =
    "67 c4 30 11 f3 02 98 a2 ad 35 ec e6 4f 16 33 1c 44 bd be d9 27 84 1f 94";

TEST(Base64EncodeTest, MatchesPublishedVectors) {
  struct Case {
    std::string in;
    std::string out;
  };
  // RFC 4648 section 10, plus binary bytes that a text-only encoder would lose.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

TEST(BasicAuthLineTest, BuildsHeaderLines) {
  struct Case {
    bool proxy;
    std::string user;
    std::string password;
    std::string line;
  };
  const Case cases[] = {
      // RFC 7617's example credentials.
      {false, "Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {true, "Aladdin", "open sesame",
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      // An empty password still sends the user name and the colon.
      {false, "user", "", "Authorization: Basic dXNlcjo=\r\n"},
      // The credentials end at the first NUL byte.
      {false, "user", std::string("\0secret", 7), "Authorization: Basic dXNlcjo=\r\n"},
      {false, std::string("us\0er", 5), "pw", "Authorization: Basic dXM=\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BasicAuthLine(c.proxy, c.user, c.password), c.line) << c.user;
  }
}

TEST(NtlmNegotiateTest, HasExactBytes) {
  const auto msg = NtlmNegotiate();
  const auto expected =
      Hex("4e544c4d 53535000"   // "NTLMSSP\0"
          "01000000"            // type 1
          "068200a0"            // flags 0xA0008206
          "0000 0000 20000000"  // domain: empty, offset 32
          "0000 0000 20000000"  // workstation: empty, offset 32
      );
  EXPECT_EQ(Bytes(msg), expected);
  EXPECT_EQ(Le32(expected, 12), kNtlmNegotiateFlags);
}

TEST(NtlmNegotiateTest, LineCarriesBase64OfMessage) {
  EXPECT_EQ(NtlmNegotiateLine(false),
            "Authorization: NTLM TlRMTVNTUAABAAAABoIAoAAAAAAgAAAAAAAAACAAAAA=\r\n");
  EXPECT_EQ(NtlmNegotiateLine(true),
            "Proxy-Authorization: NTLM TlRMTVNTUAABAAAABoIAoAAAAAAgAAAAAAAAACAAAAA=\r\n");
}

TEST(NtlmHashTest, MatchesPublishedExample) {
  EXPECT_EQ(Bytes(NtlmLmHash("Password")), Hex(kExampleLmHash));
  EXPECT_EQ(Bytes(NtlmNtHash("Password")), Hex(kExampleNtHash));
}

TEST(NtlmHashTest, EmptyPasswordGivesWellKnownHashes) {
  // The LM and NT hashes of an empty password are the widely published constants.
  EXPECT_EQ(Bytes(NtlmLmHash("")), Hex("aad3b435b51404eeaad3b435b51404ee"));
  EXPECT_EQ(Bytes(NtlmNtHash("")), Hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
}

TEST(NtlmHashTest, LmHashIgnoresCaseAndBytesPastFourteen) {
  EXPECT_EQ(NtlmLmHash("password"), NtlmLmHash("PASSWORD"));
  EXPECT_EQ(NtlmLmHash("Password1234567"), NtlmLmHash("PASSWORD123456"));
  EXPECT_EQ(NtlmLmHash("Password123456-and-more"), NtlmLmHash("Password123456"));
  EXPECT_NE(NtlmLmHash("Password12345"), NtlmLmHash("Password123456"));
}

TEST(NtlmHashTest, NtHashKeepsCaseAndWholePassword) {
  EXPECT_NE(NtlmNtHash("password"), NtlmNtHash("PASSWORD"));
  EXPECT_NE(NtlmNtHash("Password123456-and-more"), NtlmNtHash("Password123456"));
}

std::vector<std::uint8_t> Md4(const std::vector<std::uint8_t>& bytes) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, bytes.size(), bytes.data());
  std::vector<std::uint8_t> out(MD4_DIGEST_SIZE);
  md4_digest(&ctx, out.size(), out.data());
  return out;
}

TEST(NtlmHashTest, NtHashWritesPasswordAsUtf16) {
  struct Case {
    std::string password;
    std::string utf16le;
  };
  const Case cases[] = {
      {"Ab", "41 00 62 00"},
      // U+00E9 from UTF-8 C3 A9.
      {"\xC3\xA9", "e9 00"},
      // U+20AC from UTF-8 E2 82 AC.
      {"x\xE2\x82\xAC", "78 00 ac 20"},
      // U+1F600 needs a surrogate pair.
      {"\xF0\x9F\x98\x80", "3d d8 00 de"},
      // Not UTF-8 (a lone Latin-1 byte, an overlong slash, a surrogate): widened byte by byte.
      {"\xE9", "e9 00"},
      {"\xC0\xAF", "c0 00 af 00"},
      {"\xED\xA0\x80", "ed 00 a0 00 80 00"},
      {"\xE2\x82", "e2 00 82 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes(NtlmNtHash(c.password)), Md4(Hex(c.utf16le))) << c.utf16le;
  }
}

TEST(NtlmResponseTest, MatchesPublishedExample) {
  EXPECT_EQ(Bytes(NtlmChallengeResponse(NtlmLmHash("Password"), kExampleChallenge)),
            Hex(kExampleLmResponse));
  EXPECT_EQ(Bytes(NtlmChallengeResponse(NtlmNtHash("Password"), kExampleChallenge)),
            Hex(kExampleNtResponse));
}

TEST(NtlmAuthenticateTest, LaysOutHeaderAndData) {
  const auto msg = NtlmAuthenticate("User", "Password", kExampleChallenge, 0xE2028233);
  const std::size_t user = 4;
  ASSERT_EQ(msg.size(), 64 + user + 48);
  EXPECT_EQ(std::memcmp(msg.data(), "NTLMSSP\0", 8), 0);
  struct Field {
    std::size_t offset;
    std::uint32_t value;
    bool wide;
  };
  const Field fields[] = {
      {8, 3, true},  // message type
      {12, 24, false},
      {14, 24, false},        // LM response length, maximum
      {16, 64 + user, true},  // LM response offset
      {20, 24, false},
      {22, 24, false},             // NT response length, maximum
      {24, 64 + user + 24, true},  // NT response offset
      {28, 0, false},
      {30, 0, false},  // domain length twice
      {32, 64, true},  // domain offset
      {36, user, false},
      {38, user, false},  // user length twice
      {40, 64, true},     // user offset
      {44, 0, false},
      {46, 0, false},         // host length twice
      {48, 64 + user, true},  // host offset
      {52, 0, true},
      {56, 64 + user + 48, true},  // total length
      {60, 0x200, true},           // flags: NTLM only, whatever the server offered
  };
  for (const auto& f : fields) {
    EXPECT_EQ(f.wide ? Le32(msg, f.offset) : Le16(msg, f.offset), f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(Text({msg.begin() + 64, msg.begin() + 68}), "User");
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 68, msg.begin() + 92), Hex(kExampleLmResponse));
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 92, msg.end()), Hex(kExampleNtResponse));
}

TEST(NtlmAuthenticateTest, LineDecodesToMessage) {
  const auto msg = NtlmAuthenticate("User", "Password", kExampleChallenge, 0);
  for (bool proxy : {false, true}) {
    const std::string prefix = proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ";
    const std::string line = NtlmAuthenticateLine(proxy, "User", "Password", kExampleChallenge, 0);
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(Base64Decode(line.substr(prefix.size(), line.size() - prefix.size() - 2)), msg);
  }
}

TEST(NtlmAuthenticateTest, OverlongUserIsCutToFieldSize) {
  const std::string user(70000, 'u');
  const auto msg = NtlmAuthenticate(user, "pw", kExampleChallenge, 0);
  ASSERT_EQ(msg.size(), 64u + 0xFFFF + 48);
  EXPECT_EQ(Le16(msg, 36), 0xFFFFu);
  EXPECT_EQ(Le32(msg, 16), 64u + 0xFFFF);
  EXPECT_EQ(Le32(msg, 56), msg.size());
}

// A type 2 message of `size` bytes with the given flags and challenge; bytes past 32 hold a
// target-information field whose length and offset point far outside the message.
std::string Type2(std::size_t size, std::uint32_t flags, const NtlmServerChallenge& challenge) {
  std::vector<std::uint8_t> m(std::max<std::size_t>(size, 48), 0);
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  m[8] = 2;
  m[12] = 0xff, m[13] = 0xff, m[16] = 0xff, m[17] = 0xff, m[18] = 0xff, m[19] = 0x7f;
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  std::memcpy(&m[24], challenge.data(), 8);
  m[40] = 0xff, m[41] = 0xff, m[44] = 0xf0, m[45] = 0xff, m[46] = 0xff, m[47] = 0xff;
  m.resize(size);
  return Base64Encode(Text(m));
}

TEST(NtlmReadChallengeTest, ReadsWhatTheMessageHolds) {
  const NtlmServerChallenge none{};
  struct Case {
    std::string name;
    std::string text;
    int result;
    std::uint32_t flags;
    bool hasChallenge;
    NtlmServerChallenge challenge;
  };
  const Case cases[] = {
      {"full message", Type2(48, 0x00028233, kExampleChallenge), 1, 0x00028233, true,
       kExampleChallenge},
      {"with target info", Type2(120, 0xA2898205, kExampleChallenge), 1, 0xA2898205, true,
       kExampleChallenge},
      {"47 bytes: no challenge", Type2(47, 0x207, kExampleChallenge), 1, 0x207, false, none},
      {"24 bytes: flags only", Type2(24, 0x207, kExampleChallenge), 1, 0x207, false, none},
      {"23 bytes: cut inside the flags", Type2(23, 0x207, kExampleChallenge), 1, 0, false, none},
      {"signature only", Base64Encode(std::string_view("NTLMSSP\0", 8)), 1, 0, false, none},
      {"trailing blanks and line end", Type2(48, 5, kExampleChallenge) + " \r\n", 1, 5, true,
       kExampleChallenge},
      {"seven characters", "TlRMTVN", 0, 0, false, none},
      {"empty", "", 0, 0, false, none},
      {"signature cut", Base64Encode("NTLMSSP"), 0, 0, false, none},
      {"wrong signature", Base64Encode(std::string_view("NTLMSSX\0 and more bytes", 24)), 0, 0,
       false, none},
      {"not Base64", "TlRMTVNTUAAC*AAA", 0, 0, false, none},
      {"bad padding", "TlRMTVNTUAA=AAAA", 0, 0, false, none},
  };
  for (const auto& c : cases) {
    NtlmChallenge got;
    got.flags = 0xdeadbeef;
    got.hasChallenge = true;
    got.challenge.fill(0x55);
    EXPECT_EQ(NtlmReadChallenge(c.text, got), c.result) << c.name;
    EXPECT_EQ(got.flags, c.flags) << c.name;
    EXPECT_EQ(got.hasChallenge, c.hasChallenge) << c.name;
    EXPECT_EQ(got.challenge, c.challenge) << c.name;
  }
}

TEST(NtlmReadChallengeTest, ChallengeFeedsTheAuthenticateMessage) {
  NtlmChallenge got;
  ASSERT_EQ(NtlmReadChallenge(Type2(56, 0x8201, kExampleChallenge), got), 1);
  const auto msg = NtlmAuthenticate("User", "Password", got.challenge, got.flags);
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin() + 92, msg.end()), Hex(kExampleNtResponse));
}

TEST(LoginBelongsToTest, SameHostAndPortOnly) {
  struct Case {
    const char* loginUrl;
    const char* target;
    bool belongs;
  } cases[] = {
      {"http://alice:secret@Host.Example/a", "http://host.example/b?x", true},
      {"http://h/a", "http://h:80/b", true},
      {"http://h:8080/a", "https://h:8080/b", true},
      {"http://h/a", "https://h/a", false},  // 80 is not 443
      {"http://h/a", "ftp://h/a", false},    // nor 21
      {"ftp://h/a", "ftp://h:21/b", true},
      {"http://h/a", "http://h.evil/a", false},
      {"http://h/a", "http://h:81/a", false},
      {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
      {"http://[::1]:8080/a", "http://127.0.0.1:8080/b", false},
      {"not a url", "http://h/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginBelongsTo(c.loginUrl, c.target), c.belongs) << c.loginUrl << " -> " << c.target;
  }
}

}  // namespace
}  // namespace kestrix
