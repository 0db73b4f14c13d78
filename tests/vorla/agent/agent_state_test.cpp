/*
 * Tests AgentState, the node's saved registration: loading and saving its JSON file, the hub keys
 * kept for each edge URL, and refusal of files that do not read or are not regular files. Each
 * test works in its own TempDir; registered() gives a fully set state to save and compare, and
 * unset_layout is the exact text a default state saves to. Errors are checked by their chain of
 * messages, the file-level context first and the cause after.
 */
#include "vorla/agent/agent_state.hpp"

#include "test_support.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace vorla::test {

using core::Error;
using node::AgentState;

namespace {

// Keys in a fixed order with a two-space indent and no trailing newline; unset strings are empty,
// unset optionals null and the hub list empty.
std::string const unset_layout = "{\n"
                                 "  \"private_key\": \"\",\n"
                                 "  \"public_key\": \"\",\n"
                                 "  \"node_id\": null,\n"
                                 "  \"token\": null,\n"
                                 "  \"tunnel_ip\": null,\n"
                                 "  \"prefix\": null,\n"
                                 "  \"server_url\": null,\n"
                                 "  \"server_peer\": null,\n"
                                 "  \"hub_keys\": []\n"
                                 "}";

// Every field is set, with one hub key under the same URL as server_url, so a save writes each
// part of the layout.
AgentState registered()
{
    AgentState state;
    state.private_key = "cHCiccZ1PFTuTOlvi1SqkNdvduFvo2HsVBCiPDN0mCN=";
    state.public_key = "cHVibGljIGtleSBvZiB0aGlzIG5vZGUgMzIgYnl0ZXM=";
    state.node_id = std::string(32, 'a');
    state.token = std::string(64, 'f');
    state.tunnel_ip = "10.100.0.2";
    state.prefix = 24;
    state.server_url = "https://edge.example.com";
    // ServerPeer fields in order public key, endpoint, allowed IPs and keepalive, as the saved
    // layout lists them.
    state.server_peer = api::ServerPeer { "aHViIGtleQ==", "edge.example.com:51820", "10.100.0.0/24", 25 };
    state.hub_keys = { { "https://edge.example.com", "aHViIGtleQ==" } };
    return state;
}

// Masks to the permission bits including setuid, setgid and sticky, so a file with any extra bit
// fails the 0600 check.
mode_t mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

}

TEST(AgentState, MissingFileIsTheDefaultAndSavesAllKeys)
{
    TempDir dir;
    // Two missing parent folders: save must create them.
    auto const path = dir / "state" / "nested" / "agent.json";
    // A missing file loads as the default state instead of failing.
    auto const state = AgentState::load(path);
    EXPECT_EQ(state, AgentState {});
    EXPECT_FALSE(std::filesystem::exists(path)); // load never creates it

    state.save(path);
    EXPECT_EQ(read_file(path), unset_layout);
    // The file holds the private key, so only its owner may read or write it.
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AgentState, SavesTheExactLayoutAndReadsItBack)
{
    TempDir dir;
    auto const path = dir / "agent.json";
    auto const state = registered();
    state.save(path);
    EXPECT_EQ(read_file(path),
        "{\n"
        "  \"private_key\": \"cHCiccZ1PFTuTOlvi1SqkNdvduFvo2HsVBCiPDN0mCN=\",\n"
        "  \"public_key\": \"cHVibGljIGtleSBvZiB0aGlzIG5vZGUgMzIgYnl0ZXM=\",\n"
        "  \"node_id\": \""
            + std::string(32, 'a') + "\",\n"
                                     "  \"token\": \""
            + std::string(64, 'f') + "\",\n"
                                     "  \"tunnel_ip\": \"10.100.0.2\",\n"
                                     "  \"prefix\": 24,\n"
                                     "  \"server_url\": \"https://edge.example.com\",\n"
                                     "  \"server_peer\": {\n"
                                     "    \"public_key\": \"aHViIGtleQ==\",\n"
                                     "    \"endpoint\": \"edge.example.com:51820\",\n"
                                     "    \"allowed_ips\": \"10.100.0.0/24\",\n"
                                     "    \"keepalive\": 25\n"
                                     "  },\n"
                                     "  \"hub_keys\": [\n"
                                     "    {\n"
                                     "      \"server_url\": \"https://edge.example.com\",\n"
                                     "      \"public_key\": \"aHViIGtleQ==\"\n"
                                     "    }\n"
                                     "  ]\n"
                                     "}");
    // Reading the exact layout back gives an equal state, so save and load agree on every field.
    EXPECT_EQ(AgentState::load(path), state);
}

TEST(AgentState, ReadsLooselyWhereTheFileAllows)
{
    TempDir dir;
    auto const path = dir / "agent.json";
    // Unknown keys (here and inside server_peer) are skipped, nulls and
    // missing optional keys are unset, trailing blanks are fine.
    write_file(path, R"({"extra":{"a":[1,2]},"public_key":"pub","private_key":"priv","prefix":null,)"
                     R"("server_peer":{"keepalive":0,"allowed_ips":"a","endpoint":"e","public_key":"k","x":1}})"
                     " \n\t\r\n");
    // Key order in the file does not matter and unknown keys are skipped even when nested.
    auto const state = AgentState::load(path);
    EXPECT_EQ(state.private_key, "priv");
    EXPECT_EQ(state.public_key, "pub");
    EXPECT_FALSE(state.prefix);
    EXPECT_FALSE(state.node_id);
    EXPECT_TRUE(state.hub_keys.empty());
    ASSERT_TRUE(state.server_peer);
    // A keepalive of 0 is kept as 0, not taken as absent.
    EXPECT_EQ(state.server_peer->keepalive, 0);

    write_file(path, R"({"private_key":"a","public_key":"b","server_peer":null,"prefix":255})");
    auto const second = AgentState::load(path);
    EXPECT_FALSE(second.server_peer);
    // 255 is the largest u8 and reads back as a prefix.
    EXPECT_EQ(second.prefix, 255);

    // The extra key does not survive a save.
    write_file(path, R"({"private_key":"a","public_key":"b","extra":true})");
    AgentState::load(path).save(path);
    EXPECT_EQ(read_file(path).find("extra"), std::string::npos);
}

// A hub key belongs to the edge URL it was answered from: a proof made
// against it goes to no other URL. Trailing slashes do not make another URL;
// the registration an older vorla saved without the list counts as kept.
// Registering elsewhere forgets nothing, and an edge that answers with a new
// key each time pushes out only keys of its own URL.
TEST(AgentState, KeepsTheHubKeysOfEachEdgeURLMostRecentFirstAndForgetsNoOtherURLs)
{
    auto state = registered();
    state.hub_keys.clear(); // as an older vorla saved it
    // With the list empty, the saved server_url and server_peer key count as one kept hub key, and
    // trailing slashes on the asked URL still match it.
    EXPECT_EQ(state.hub_key_of("https://edge.example.com//"), "aHViIGtleQ==");
    EXPECT_EQ(state.hub_key_of("https://b.example.com"), std::nullopt);

    // As `up` keeps a registration.
    auto const register_at = [&](std::string const& url, std::string const& key) {
        state.keep_hub_key(url, key);
        state.server_url = url;
        state.server_peer->public_key = key;
    };
    // The trailing slash is dropped when kept, and the newer URL goes to the front while the older
    // one stays.
    register_at("https://b.example.com/", "kb");
    EXPECT_EQ(state.hub_keys,
        (std::vector<node::KnownHub> { { "https://b.example.com", "kb" }, { "https://edge.example.com", "aHViIGtleQ==" } }));
    // other_url_of_hub_key names a different URL holding the key, and finds none when asked from
    // the URL that holds it, slash or not.
    EXPECT_EQ(state.other_url_of_hub_key("aHViIGtleQ==", "https://b.example.com"), "https://edge.example.com");
    EXPECT_EQ(state.other_url_of_hub_key("aHViIGtleQ==", "https://edge.example.com/"), std::nullopt);
    EXPECT_EQ(state.hub_key_of("https://b.example.com"), "kb");

    // A key kept for two URLs (an edited file) is trusted at neither.
    auto twice = state;
    twice.hub_keys.push_back({ "https://c.example.com", "kb" });
    EXPECT_EQ(twice.hub_key_of("https://b.example.com"), std::nullopt);
    EXPECT_EQ(twice.hub_key_of("https://c.example.com"), std::nullopt);
    // keeps_hub_key_for also refuses a key found under two URLs.
    EXPECT_FALSE(twice.keeps_hub_key_for("kb", "https://c.example.com"));

    // However many other edges come after, the first stays kept for its URL.
    for (int i = 0; i < 40; ++i)
        register_at(fmt::format("https://e{}.example.com", i), fmt::format("k{}", i));
    // 2 + 40 = 42: no URL loses a key, since each holds only one.
    EXPECT_EQ(state.hub_keys.size(), 42u);
    // The newest registration is first and the oldest last.
    EXPECT_EQ(state.hub_keys.front(), (node::KnownHub { "https://e39.example.com", "k39" }));
    EXPECT_EQ(state.hub_keys.back(), (node::KnownHub { "https://edge.example.com", "aHViIGtleQ==" }));
    EXPECT_EQ(state.hub_key_of("https://edge.example.com"), "aHViIGtleQ==");
    EXPECT_TRUE(state.keeps_hub_key_for("aHViIGtleQ==", "https://edge.example.com/"));
    // A key is kept only for the URL it came from, never for another.
    EXPECT_FALSE(state.keeps_hub_key_for("aHViIGtleQ==", "https://e39.example.com"));

    // A URL that answers with a new key (a fresh database) keeps the one
    // before, for when the earlier database is put back; the newest is
    // proved against first.
    register_at("https://e10.example.com", "renewed");
    EXPECT_EQ(state.hub_keys.front(), (node::KnownHub { "https://e10.example.com", "renewed" }));
    EXPECT_EQ(state.hub_key_of("https://e10.example.com"), "renewed");
    // The older key k10 stays kept for e10 next to the renewed one.
    EXPECT_TRUE(state.keeps_hub_key_for("k10", "https://e10.example.com"));
    register_at("https://e10.example.com", "k10");
    EXPECT_EQ(state.hub_key_of("https://e10.example.com"), "k10");
    // Keeping k10 again adds no entry, the count stays 43, and hub_key_of now gives k10 as newest.
    EXPECT_EQ(std::ranges::count(state.hub_keys, std::string("https://e10.example.com"), &node::KnownHub::server_url), 2);
    EXPECT_EQ(state.hub_keys.size(), 43u);

    // One that does so at every registration replaces only its own oldest.
    for (int i = 0; i < 30; ++i)
        register_at("https://churn.example.com", fmt::format("c{}", i));
    // Thirty keys for one URL leave only HUB_KEYS_PER_URL of them, the newest: c29 stays and c13
    // is gone.
    EXPECT_EQ(std::ranges::count(state.hub_keys, std::string("https://churn.example.com"), &node::KnownHub::server_url),
        static_cast<std::ptrdiff_t>(node::HUB_KEYS_PER_URL));
    EXPECT_TRUE(state.keeps_hub_key_for("c29", "https://churn.example.com"));
    EXPECT_FALSE(state.keeps_hub_key_for("c13", "https://churn.example.com"));
    // 43 before, plus what the churn URL keeps; no other URL loses a key.
    EXPECT_EQ(state.hub_keys.size(), 43u + node::HUB_KEYS_PER_URL);
    EXPECT_EQ(state.hub_key_of("https://edge.example.com"), "aHViIGtleQ==");

    TempDir dir;
    state.save(dir / "agent.json");
    // The full list, in order, survives a save and load.
    EXPECT_EQ(AgentState::load(dir / "agent.json"), state);
}

// A record the reader would refuse for its size is not written: the file on
// disk stays the one that reads.
TEST(AgentState, SavesNoRecordLargerThanItReadsBack)
{
    TempDir dir;
    auto const path = dir / "agent.json";
    auto const state = registered();
    state.save(path);
    auto large = state;
    // A key of FILE_READ_BOUND characters alone makes the record larger than load will read.
    large.keep_hub_key("https://large.example.com", std::string(core::FILE_READ_BOUND, 'k'));
    try {
        large.save(path);
        ADD_FAILURE() << "saved";
    } catch (Error const& error) {
        EXPECT_EQ(error.message(), "write " + path.string());
    }
    // The earlier save must be left untouched and still load.
    EXPECT_EQ(AgentState::load(path), state);
}

TEST(AgentState, RefusesFilesThatDoNotRead)
{
    struct Case {
        std::string content;
        std::string cause;
    };
    // Each cause is the parser's exact text with line and column; a repeated key is refused rather
    // than the later one winning, and anything but blanks after the object is refused.
    std::vector<Case> const cases = {
        { "", "EOF while parsing a value at line 1 column 0" },
        { "{}", "missing field `private_key` at line 1 column 2" },
        { R"({"public_key":"b"})", "missing field `private_key` at line 1 column 18" },
        { R"({"private_key":"a"})", "missing field `public_key` at line 1 column 19" },
        { R"({"private_key":null,"public_key":"b"})", "invalid type: null, expected a string at line 1 column 19" },
        { R"({"private_key":"a","public_key":"b","prefix":256})", "invalid value: integer `256`, expected u8 at line 1 column 48" },
        { R"({"private_key":"a","public_key":"b","prefix":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 47" },
        { R"({"private_key":"a","public_key":"b","server_peer":{"public_key":"k","endpoint":"e","allowed_ips":"a","keepalive":65536}})",
            "invalid value: integer `65536`, expected u16 at line 1 column 118" },
        { R"({"private_key":"a","public_key":"b","server_peer":{"public_key":"k","endpoint":"e","allowed_ips":"a"}})",
            "missing field `keepalive` at line 1 column 101" },
        { R"({"private_key":"a","public_key":"b","server_peer":"x"})",
            "invalid type: string \"x\", expected struct ServerPeer at line 1 column 53" },
        { R"({"private_key":"a","public_key":"b","hub_keys":[{"server_url":"u"}]})", "missing field `public_key` at line 1 column 66" },
        { R"({"private_key":"a","public_key":"b","hub_keys":null})", "invalid type: null, expected a sequence at line 1 column 51" },
        { R"({"private_key":"a","private_key":"b"})", "duplicate field `private_key` at line 1 column 32" },
        { R"("text")", "invalid type: string \"text\", expected struct AgentState at line 1 column 6" },
        { "null", "invalid type: null, expected struct AgentState at line 1 column 4" },
        { "{\"private_key\":\"a\",\"public_key\":\"b\"}\n{}", "trailing characters at line 2 column 1" },
        { "{\"private_key\":\"a\",\"public_key\":\"b\"} x", "trailing characters at line 1 column 38" },
    };
    TempDir dir;
    auto const path = dir / "agent.json";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(path, c.content);
        try {
            AgentState::load(path);
            ADD_FAILURE() << "accepted";
        } catch (Error const& error) {
            // The chain puts the parse context with the path first, then the parser's cause.
            EXPECT_EQ(error.chain(), (std::vector<std::string> { "parse " + path.string(), c.cause }));
        }
    }
}

TEST(AgentState, ReadFailuresOtherThanMissingAreErrors)
{
    TempDir dir;
    auto const invalid = dir / "agent.json";
    // The byte 0xff never appears in UTF-8, so the read step refuses it before parsing, under read
    // rather than parse.
    write_file(invalid, "{\"private_key\":\"\xff\",\"public_key\":\"b\"}");
    try {
        AgentState::load(invalid);
        FAIL() << "accepted";
    } catch (Error const& error) {
        EXPECT_EQ(error.chain(), (std::vector<std::string> { "read " + invalid.string(), "stream did not contain valid UTF-8" }));
    }

    // A folder in a folder of the user's own, as /tmp is not.
    auto const folder = dir / "folder";
    std::filesystem::create_directory(folder);
    try {
        AgentState::load(folder);
        FAIL() << "read a directory";
    } catch (Error const& error) {
        EXPECT_EQ(error.message(), "read " + folder.string());
        // The OS error EISDIR is carried on the error along with the message.
        EXPECT_EQ(error.os_error(), EISDIR);
    }
}

// Writes replace the file, so a link in its place was put there by someone
// else; a FIFO or a device would hold `up` or fill its memory.
TEST(AgentState, RefusesALinkOrAFileOfAnotherKindInItsPlaceNamingIt)
{
    TempDir dir;
    auto const elsewhere = dir / "elsewhere.json";
    registered().save(elsewhere);
    auto const link = dir / "agent.json";
    // The link points at a file that would load fine, so only the link itself can cause the
    // refusal.
    std::filesystem::create_symlink(elsewhere, link);
    auto const fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::string cause;
    };
    Case const cases[] = {
        { link, link.string() + " is a symbolic link, which is not followed; remove it" },
        { fifo, fifo.string() + " is a FIFO, not a regular file" },
        { "/dev/zero", "/dev/zero is a character device, not a regular file" },
    };
    for (auto const& c : cases) {
        // Opening a FIFO for reading blocks until a writer opens it, so load must refuse by the
        // file's kind before reading.
        expect_read_without_waiting(c.path, [&] {
            try {
                AgentState::load(c.path);
                ADD_FAILURE() << "loaded " << c.path;
            } catch (Error const& error) {
                // The cause names the path and what kind of file it is; a link is refused without
                // being followed.
                EXPECT_EQ(error.chain(), (std::vector<std::string> { "read " + c.path.string(), c.cause }));
            }
        });
    }
}

TEST(AgentState, SaveNarrowsAWiderModeOfAnExistingFile)
{
    TempDir dir;
    auto const path = dir / "agent.json";
    write_file(path, "old");
    // 0644 lets others read the file; save must bring an existing file back to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    registered().save(path);
    EXPECT_EQ(mode_of(path), 0600u);
    // The new content replaces the old text and reads back.
    EXPECT_EQ(AgentState::load(path), registered());
}

TEST(AgentState, AFailedSaveLeavesNothingHalfWritten)
{
    TempDir dir;
    // The path is a directory: the new text cannot replace it.
    auto const path = dir / "agent.json";
    std::filesystem::create_directory(path);
    try {
        registered().save(path);
        FAIL() << "saved over a directory";
    } catch (Error const& error) {
        // The error names the target path, not any temporary file.
        EXPECT_EQ(error.message(), "write " + path.string());
    }
    // The directory is neither replaced nor removed by the failed save.
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1); // no temporary left

    // A parent that is a file cannot be made into a directory.
    write_file(dir / "file", "x");
    try {
        registered().save(dir / "file" / "agent.json");
        FAIL() << "saved under a file";
    } catch (Error const& error) {
        EXPECT_EQ(error.message(), "write " + (dir / "file" / "agent.json").string());
        // ENOTDIR: creating the parent folder fails because a part of the path is a regular file.
        EXPECT_EQ(error.os_error(), ENOTDIR);
    }
}

}
