// The store tool against the real programs on the same stores: in the box,
// the real bootinit mounts the store and starts the "menu", which first runs
// qvault on the mounted store and then the real menu, which takes OK at
// once. What the tool predicted (the entry pre-selected, the init that
// takes over) must be what the programs did. And "qvault set" in place of
// the menu must make the boot selector boot the entry it set. On stores in
// a folder of the flash, the tool alone: what it prints for people and for
// scripts, its exit status, and that its check foretells its own write.
#include "bootinit/paths.h"
#include "box.h"
#include "files.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <linux/input.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

const char *const uuid = "6a7b8c9d-0000-4000-8000-00000000c0de";
const char *const qvault = "/usr/bin/qvault";
const char *const realMenu = "/usr/bin/quisel";

// The value of "key": in a JSON text, from the first occurrence after `from`.
std::string jsonValue(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = text[at] == '"' ? text.find('"', at + 1) + 1 : text.find_first_of(",}", at);
    return text.substr(at, end - at);
}

// The pre-selected entry's name and predicted boot from "qvault check --json".
void predicted(const std::string &report, std::string *name, std::string *boots)
{
    size_t at = report.find("\"preselected\": true");
    ASSERT_NE(at, std::string::npos) << report;
    size_t entry = report.rfind("{\"row\"", at);
    *name = jsonValue(report, "name", entry);
    *boots = jsonValue(report, "boots", entry);
}

// A strict reading of a JSON text (RFC 8259), as a script's parser reads it:
// the text must be UTF-8 without raw controls in strings; escapes, surrogate
// pairs included, are decoded into UTF-8.
struct Json {
    enum Type { null, literal, string, array, object } type = null;
    std::string text; // a string's value; a number's or true/false's spelling
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json &operator[](const std::string &key) const
    {
        static const Json none;
        for (const auto &m : members)
            if (m.first == key) return m.second;
        return none;
    }
};

// The length of the UTF-8 character at s, 0 when it is none (RFC 3629).
size_t utf8Length(const std::string &s, size_t at)
{
    const unsigned char c = (unsigned char)s[at];
    size_t len = c < 0x80                 ? 1
                 : c >= 0xc2 && c <= 0xdf ? 2
                 : c >= 0xe0 && c <= 0xef ? 3
                 : c >= 0xf0 && c <= 0xf4 ? 4
                                          : 0;
    if (len == 0 || at + len > s.size()) return 0;
    for (size_t i = 1; i < len; i++)
        if (((unsigned char)s[at + i] & 0xc0) != 0x80) return 0;
    const unsigned char d = (unsigned char)s[at + 1];
    if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) ||
        (c == 0xf4 && d > 0x8f))
        return 0;
    return len;
}

bool isUtf8(const std::string &s)
{
    for (size_t at = 0, len; at < s.size(); at += len)
        if ((len = utf8Length(s, at)) == 0) return false;
    return true;
}

// Text a terminal shows as it is: UTF-8, and no control character (C1
// included) but the line end.
bool terminalSafe(const std::string &s)
{
    for (size_t at = 0, len; at < s.size(); at += len) {
        len = utf8Length(s, at);
        const unsigned char c = (unsigned char)s[at];
        if (len == 0 || (c < 0x20 && c != '\n') || c == 0x7f ||
            (c == 0xc2 && (unsigned char)s[at + 1] < 0xa0))
            return false;
    }
    return true;
}

class JsonReader
{
  public:
    explicit JsonReader(const std::string &text) : s(text) {}
    // The document, or an error naming where it went wrong.
    bool read(Json *out, std::string *error)
    {
        bool ok = isUtf8(s) && value(out, 0);
        space();
        if (ok && at == s.size()) return true;
        *error = "not JSON at byte " + std::to_string(at) + ": " + s.substr(at, 20);
        return false;
    }

  private:
    const std::string &s;
    size_t at = 0;

    void space()
    {
        while (at < s.size() && s[at] && strchr(" \t\r\n", s[at]))
            at++;
    }
    bool take(char c)
    {
        space();
        if (at >= s.size() || s[at] != c) return false;
        at++;
        return true;
    }
    bool hex4(unsigned *code)
    {
        if (at + 4 > s.size()) return false;
        *code = 0;
        for (int i = 0; i < 4; i++) {
            const char c = s[at++];
            if (!isxdigit((unsigned char)c)) return false;
            *code = *code * 16 +
                    (unsigned)(isdigit((unsigned char)c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }
    static void put(unsigned code, std::string *out)
    {
        if (code < 0x80) {
            *out += (char)code;
        } else if (code < 0x800) {
            *out += (char)(0xc0 | code >> 6);
            *out += (char)(0x80 | (code & 63));
        } else if (code < 0x10000) {
            *out += (char)(0xe0 | code >> 12);
            *out += (char)(0x80 | (code >> 6 & 63));
            *out += (char)(0x80 | (code & 63));
        } else {
            *out += (char)(0xf0 | code >> 18);
            *out += (char)(0x80 | (code >> 12 & 63));
            *out += (char)(0x80 | (code >> 6 & 63));
            *out += (char)(0x80 | (code & 63));
        }
    }
    bool string(std::string *out)
    {
        if (!take('"')) return false;
        while (at < s.size() && s[at] != '"') {
            const unsigned char c = (unsigned char)s[at++];
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += (char)c;
                continue;
            }
            if (at >= s.size()) return false;
            const char e = s[at++];
            static const char escapes[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
            const char *plain = e ? strchr(escapes, e) : nullptr;
            if (plain) {
                *out += meant[plain - escapes];
                continue;
            }
            unsigned code, low;
            if (e != 'u' || !hex4(&code)) return false;
            if (code >= 0xdc00 && code < 0xe000) return false;
            if (code >= 0xd800 && code < 0xdc00) {
                if (s.compare(at, 2, "\\u") != 0) return false;
                at += 2;
                if (!hex4(&low) || low < 0xdc00 || low >= 0xe000) return false;
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            put(code, out);
        }
        return take('"');
    }
    bool value(Json *out, int depth)
    {
        space();
        if (at >= s.size() || depth > 20) return false;
        if (s[at] == '"') {
            out->type = Json::string;
            return string(&out->text);
        }
        if (take('[')) {
            out->type = Json::array;
            if (take(']')) return true;
            do {
                out->items.emplace_back();
                if (!value(&out->items.back(), depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        if (take('{')) {
            out->type = Json::object;
            if (take('}')) return true;
            do {
                out->members.emplace_back();
                if (!string(&out->members.back().first) || !take(':') ||
                    !value(&out->members.back().second, depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        }
        const size_t start = at;
        while (at < s.size() && (isalnum((unsigned char)s[at]) || (s[at] && strchr("+-.", s[at]))))
            at++;
        out->text = s.substr(start, at - start);
        out->type = out->text == "null" ? Json::null : Json::literal;
        return at > start;
    }
};

std::string fromBase64(const std::string &text)
{
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | (unsigned)digits.find(c);
        if ((count += 6) >= 8) {
            count -= 8;
            out += (char)(bits >> count & 0xff);
        }
    }
    return out;
}

// A name given both ways: the text when it is UTF-8, else null, and its bytes.
std::string nameOf(const Json &holder, const std::string &key = "name")
{
    const std::string bytes = fromBase64(holder[key + "Base64"].text);
    const Json &text = holder[key];
    EXPECT_EQ(text.type, isUtf8(bytes) ? Json::string : Json::null) << bytes;
    if (text.type == Json::string) {
        EXPECT_EQ(text.text, bytes);
    }
    return bytes;
}

// The tool run alone in a box whose flash holds a store at /store.
struct Ran {
    int status;
    std::string out, err;
};

Ran runTool(Box &box, const std::vector<std::string> &args)
{
    BoxRun how;
    how.argv = {qvault};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.output = BoxRun::consoleAndErrors;
    BoxResult r = box.run(how);
    EXPECT_TRUE(r.ran()) << r.error;
    return Ran{r.exitCode(), r.console, r.errors};
}

// The whole document, which a strict parser must take.
Json runJson(Box &box, const std::vector<std::string> &args, int *status = nullptr)
{
    Ran ran = runTool(box, args);
    if (status) *status = ran.status;
    Json doc;
    std::string error;
    EXPECT_TRUE(JsonReader(ran.out).read(&doc, &error)) << error << "\n" << ran.out;
    return doc;
}

// A box with the tool and a store at /store: img-a (selected), img-b and
// an entry named like an option.
void flashStore(Box &box)
{
    box.copy(QVAULT_BINARY, qvault);
    for (const char *name : {"img-a", "img-b", "--rescue"})
        box.image(std::string("/store/Qvault/") + name, name);
    box.file("/store/Qvault/.quillon", "img-a");
}

// img-b's init stand-in moved to another place in the image.
void moveInit(Device &d, const std::string &to)
{
    const std::string init = d.readBeforeRun("/Qvault/img-b/sbin/init.sysvinit");
    ASSERT_GT(init.size(), 1000u);
    d.remove("/Qvault/img-b/sbin/init.sysvinit");
    d.file("/Qvault/img-b" + to, init, 0755);
}

struct StoreCase {
    const char *what;
    int status; // of qvault check
    std::function<void(Box &, Device &)> setup;
};

void PrintTo(const StoreCase &c, std::ostream *os)
{
    *os << c.what;
}

class SameStore : public ::testing::TestWithParam<StoreCase>
{
};

// A box whose store device holds img-a and img-b, the selection naming img-b.
Device &standardStore(Box &box)
{
    Device &disk = box.device(uuid);
    disk.store("img-b\n");
    disk.image("img-a");
    disk.image("img-b");
    box.copy(QVAULT_BINARY, qvault);
    return disk;
}

TEST_P(SameStore, TheToolPredictsWhatTheProgramsDo)
{
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.menu();
    box.keys("ok", 1.0, 0.8);
    ASSERT_TRUE(box.ready()) << box.error();
    box.copy(boxMenu, realMenu);
    box.file(paths::menuProgram,
             std::string("#!/bin/sh\n") + qvault +
                 " check --json > /qvault.json\necho $? > /qvault.status\nexec " + realMenu + "\n",
             0755);
    Device &disk = standardStore(box);
    GetParam().setup(box, disk);

    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << r.error << r.trace();
    const std::string report = box.read("/qvault.json");
    ASSERT_NE(report.find("\"found\": true"), std::string::npos) << report << r.console;
    EXPECT_EQ(box.read("/qvault.status"), std::to_string(GetParam().status) + "\n") << report;
    std::string name, boots;
    predicted(report, &name, &boots);
    // OK at once writes the pre-selected entry...
    EXPECT_EQ("\"" + disk.readAfterRun("/Qvault/.quillon") + "\"", name) << report;
    // ...and the boot of that entry is the one predicted.
    ASSERT_NE(r.init(), nullptr) << r.trace();
    const std::string root = r.init()->get("root");
    EXPECT_EQ(boots == "\"image\"" ? "image " + name.substr(1, name.size() - 2) : "flash", root)
        << report;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SameStore,
    ::testing::Values(
        StoreCase{"plain", 0, [](Box &, Device &) {}},
        StoreCase{"selection names no entry", 1,
                  [](Box &, Device &d) { d.file("/Qvault/.quillon", "gone\n"); }},
        StoreCase{"image without init", 1,
                  [](Box &, Device &d) { d.remove("/Qvault/img-b/sbin/init.sysvinit"); }},
        StoreCase{"image whose dev leads out", 1,
                  [](Box &, Device &d) {
                      d.remove("/Qvault/img-b/dev");
                      d.link("/sbin", "/Qvault/img-b/dev");
                  }},
        StoreCase{"media place bound to the flash", 1,
                  [](Box &b, Device &d) {
                      b.file("/media/usb/Qvault/.quillon", "Flash");
                      d.remove("/Qvault/img-b/media/usb");
                      d.link("/etc", "/Qvault/img-b/media/usb");
                  }},
        StoreCase{"the selection comes after the tenth entry", 1,
                  [](Box &, Device &d) {
                      for (int i = 0; i < 10; i++)
                          d.image("more-" + std::to_string(i));
                      d.image("last");
                      d.file("/Qvault/.quillon", "last");
                  }},
        StoreCase{"a name with a line end", 1, [](Box &, Device &d) { d.image("img-b\nx"); }},
        StoreCase{"full medium", 1, [](Box &, Device &d) { d.fill(Device::fillBlocks); }},
        // Layouts of real images: where img-b's init really is, and whether
        // the kernel can start it once the root has changed.
        StoreCase{"merged usr: sbin an absolute link to usr/sbin", 0,
                  [](Box &, Device &d) {
                      moveInit(d, "/usr/sbin/init.sysvinit");
                      d.remove("/Qvault/img-b/sbin");
                      d.link("/usr/sbin", "/Qvault/img-b/sbin");
                  }},
        StoreCase{"init behind a chain of absolute links", 0,
                  [](Box &, Device &d) {
                      moveInit(d, "/usr/lib/sysvinit/init");
                      d.link("/etc/alternatives/init", "/Qvault/img-b/sbin/init.sysvinit");
                      d.link("/usr/lib/sysvinit/init", "/Qvault/img-b/etc/alternatives/init");
                  }},
        StoreCase{"a relative link climbing above the image's root", 0,
                  [](Box &, Device &d) {
                      moveInit(d, "/lib/init/real");
                      d.link("../../../../../../../lib/init/real",
                             "/Qvault/img-b/sbin/init.sysvinit");
                  }},
        StoreCase{"init links to a program only the flash has", 1,
                  [](Box &, Device &d) {
                      d.remove("/Qvault/img-b/sbin/init.sysvinit");
                      d.link(paths::menuProgram, "/Qvault/img-b/sbin/init.sysvinit");
                  }},
        StoreCase{"a script whose interpreter the image lacks", 1,
                  [](Box &, Device &d) {
                      d.remove("/Qvault/img-b/sbin/init.sysvinit");
                      d.file("/Qvault/img-b/sbin/init.sysvinit", "#!/bin/sh\nexec /sbin/init\n",
                             0755);
                  }},
        StoreCase{"a program whose loader the image lacks", 1,
                  [](Box &, Device &d) {
                      // This test program: it needs its loader, which no image has.
                      d.remove("/Qvault/img-b/sbin/init.sysvinit");
                      d.file("/Qvault/img-b/sbin/init.sysvinit", sim_slurp("/proc/self/exe"), 0755);
                  }},
        StoreCase{"a program for another machine", 1,
                  [](Box &, Device &d) {
                      std::string init = d.readBeforeRun("/Qvault/img-b/sbin/init.sysvinit");
                      init[18] = (char)(init[18] == 8 ? 62 : 8); // MIPS, else x86-64
                      d.remove("/Qvault/img-b/sbin/init.sysvinit");
                      d.file("/Qvault/img-b/sbin/init.sysvinit", init, 0755);
                  }}),
    [](const ::testing::TestParamInfo<StoreCase> &info) {
        std::string name;
        for (char c : std::string(info.param.what))
            name += isalnum((unsigned char)c) ? c : '_';
        return name;
    });

// "qvault set" in place of the menu: the boot selector boots what it set,
// and the selection file holds exactly what the menu would have written.
TEST(SetTheNextBoot, TheBootSelectorBootsTheEntrySet)
{
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    Device &disk = standardStore(box);
    box.file(paths::menuProgram,
             std::string("#!/bin/sh\n") + qvault + " set img-a > /qvault.out 2>&1\n" + qvault +
                 " set missing >> /qvault.out 2>&1\necho status $? >> /qvault.out\n",
             0755);
    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << r.error << r.trace();
    const std::string out = box.read("/qvault.out");
    EXPECT_EQ(out.rfind("next boot: img-a (row ", 0), 0u) << out;
    EXPECT_NE(out.find("\nqvault: missing is not an entry of /media/quillon/Qvault (see qvault "
                       "list)\nstatus 2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(disk.readAfterRun("/Qvault/.quillon"), "img-a");
    EXPECT_EQ(disk.typeAfterRun("/Qvault/.quillon.new"), "");
    ASSERT_NE(r.init(), nullptr) << r.trace();
    EXPECT_EQ(r.init()->get("root"), "image img-a");
}

// Every name the listing gives, fed back to "set", chooses its own row: names
// that are not UTF-8 are not mistaken for a character, and the document stays
// JSON whatever the bytes. What a person reads is safe on a terminal.
TEST(Names, EachListedNameSetsItsOwnRow)
{
    const std::vector<std::string> names = {
        "img-a",
        "ff\xff",           // not UTF-8...
        "ff\xc3\xbf",       // ...and U+00FF
        "\xed\xa0\x80",     // an encoded surrogate
        "\xe0\x80\xaf",     // an overlong form
        "\xf5\x80\x80\x80", // a lead byte above F4
        "\x1b[31mred",      // ESC recolours a terminal
        "\xc2\x9b"
        "31mc1", // so does U+009B
        "--rescue",
    };
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.copy(QVAULT_BINARY, qvault);
    for (const std::string &name : names)
        box.image("/store/Qvault/" + name, "n");
    box.file("/store/Qvault/.quillon", "img-a");

    const Json doc = runJson(box, {"list", "--json", "/store"});
    const Json &entries = doc["entries"];
    ASSERT_EQ(entries.items.size(), names.size() + 1) << "Flash and every name";
    std::set<std::string> listed;
    for (const Json &e : entries.items)
        listed.insert(nameOf(e));
    EXPECT_EQ(listed.size(), entries.items.size()) << "two entries under one name";
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(listed.count(name), 1u);
        Ran set = runTool(box, {"set", "--", name, "/store"});
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_TRUE(terminalSafe(set.out + set.err)) << set.out << set.err;
        EXPECT_EQ(box.read("/store/Qvault/.quillon"), name);
        const Json after = runJson(box, {"check", "--json", "/store"});
        EXPECT_EQ(nameOf(after["selection"]), name);
        EXPECT_EQ(nameOf(after["selection"], "boots"), name);
        for (const Json &e : after["entries"].items)
            if (e["preselected"].text == "true") {
                EXPECT_EQ(nameOf(e), name);
            }
    }
    for (const char *command : {"list", "check"}) {
        Ran text = runTool(box, {command, "/store"});
        EXPECT_TRUE(terminalSafe(text.out)) << text.out;
        EXPECT_NE(text.out.find("\"\\x1b[31mred\""), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("\"\\xc2\\x9b31mc1\""), std::string::npos) << text.out;
    }
}

// The exit status a script goes by, and the message a person reads.
TEST(Calls, ExitStatusAndMessages)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *selection; // the selection file before; null: none
        int status;
        const char *err;   // the whole standard error; null: not looked at
        const char *after; // the selection file after
    } cases[] = {
        {"a store without a problem", {"check", "/store"}, "img-a", 0, "", "img-a"},
        {"an empty selection file", {"check", "/store"}, "", 1, "", ""},
        {"a selection that names no entry", {"check", "/store"}, "gone", 1, "", "gone"},
        {"set", {"set", "img-b", "/store"}, "img-a", 0, "", "img-b"},
        {"an entry named like an option, after --",
         {"set", "--", "--rescue", "/store"},
         "img-a",
         0,
         "",
         "--rescue"},
        {"an entry named like an option, without --",
         {"set", "--rescue", "/store"},
         "img-a",
         2,
         "qvault: unknown option --rescue (see qvault --help; \"--\" ends the options)\n",
         "img-a"},
        {"an unknown short option",
         {"list", "-x", "/store"},
         "img-a",
         2,
         "qvault: unknown option -x (see qvault --help; \"--\" ends the options)\n",
         "img-a"},
        {"a name that is no entry, with a terminal's control sequence and a line end",
         {"set", "--", "\x1b[2J\nx", "/store"},
         "img-a",
         2,
         "qvault: \"\\x1b[2J\\nx\" is not an entry of /store/Qvault (see qvault list)\n",
         "img-a"},
        {"no store",
         {"list", "/nowhere"},
         "img-a",
         2,
         "qvault: no store at /nowhere: /nowhere/Qvault is not a folder\n",
         "img-a"},
        {"too many arguments",
         {"list", "/store", "/more"},
         "img-a",
         2,
         "qvault: too many arguments (see qvault --help)\n",
         "img-a"},
        {"an unknown command",
         {"frob", "/store"},
         "img-a",
         2,
         "qvault: unknown command frob (see qvault --help)\n",
         "img-a"},
        {"help", {"list", "-x", "--help"}, "img-a", 0, "", "img-a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Box box;
        ASSERT_TRUE(box.ready()) << box.error();
        flashStore(box);
        box.file("/store/Qvault/.quillon", c.selection);
        Ran ran = runTool(box, c.args);
        EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(box.read("/store/Qvault/.quillon"), c.after);
    }
}

// The check's verdict on writing is the write's own: where check says the
// selection cannot be written, set fails with the same words and exit status
// 1, and where it says it can, set writes it, never through a link.
TEST(WriteVerdict, CheckForetellsSet)
{
    enum Standing { nothing, regular, folder, linkOut, fifo };
    const struct {
        const char *what;
        Standing file, temp;
        const char *way; // check's verdict
        int checkStatus, setStatus;
    } cases[] = {
        {"nothing in the way", regular, nothing, "temporary file", 0, 0},
        {"a linked selection file is replaced", linkOut, nothing, "temporary file", 0, 0},
        {"a folder at the temporary path", regular, folder, "in place", 1, 0},
        {"a linked selection file and a folder at the temporary path", linkOut, folder,
         "not at all", 1, 1},
        {"a folder as selection file and at the temporary path", folder, folder, "not at all", 1,
         1},
        {"a FIFO as selection file and a folder at the temporary path", fifo, folder, "not at all",
         1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Box box;
        ASSERT_TRUE(box.ready()) << box.error();
        flashStore(box);
        box.file("/elsewhere", "img-a");
        for (const auto &at : {std::make_pair(c.file, std::string("/store/Qvault/.quillon")),
                               std::make_pair(c.temp, std::string("/store/Qvault/.quillon.new"))}) {
            box.remove(at.second);
            if (at.first == regular) box.file(at.second, "img-a");
            if (at.first == folder) box.dir(at.second + "/inside");
            if (at.first == linkOut) box.link("/elsewhere", at.second);
            if (at.first == fifo) {
                ASSERT_EQ(mkfifo(box.host(at.second).c_str(), 0644), 0);
            }
        }
        int status = -1;
        const Json check = runJson(box, {"check", "--json", "/store"}, &status);
        EXPECT_EQ(check["write"].text, c.way);
        EXPECT_EQ(status, c.checkStatus);

        Ran set = runTool(box, {"set", "img-b", "/store"});
        EXPECT_EQ(set.status, c.setStatus) << set.err;
        EXPECT_EQ(box.read("/elsewhere"), "img-a") << "written through a link";
        if (set.status == 0) {
            EXPECT_EQ(box.read("/store/Qvault/.quillon"), "img-b");
            continue;
        }
        const std::string lead = "qvault: cannot write the selection: ";
        if (set.err.rfind(lead, 0) != 0) {
            ADD_FAILURE() << set.err;
            continue;
        }
        const std::string why = set.err.substr(lead.size(), set.err.size() - lead.size() - 1);
        bool sameWords = false;
        for (const Json &p : check["problems"].items)
            sameWords = sameWords || p.text == why + ": the selection cannot be written";
        EXPECT_TRUE(sameWords) << set.err;
    }
}

} // namespace

namespace
{

// A box's system in a folder: the boot selector and the menu where the
// plug-in installs them, the box's own init (a copy of a program of the
// same machine), /sbin/init a link to it as firmware makes it, and every
// library the programs need, found on this machine by ldd.
class SwitchRoot
{
  public:
    SwitchRoot()
    {
        char tmpl[] = "/tmp/switch.XXXXXX";
        root = mkdtemp(tmpl);
        std::string script = "set -e; R=" + sim_shell_quote(root) +
                             "; C=$R/usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib; "
                             "mkdir -p $C $R/sbin $R/etc; cp " +
                             sim_shell_quote(boxBootinit) + " $C/bootinit; cp " +
                             sim_shell_quote(boxMenu) + " $C/quisel; cp " +
                             sim_shell_quote(boxBootinit) +
                             " $R/sbin/init.sysvinit; ln -s init.sysvinit $R/sbin/init; "
                             "for f in $(ldd $C/bootinit $C/quisel | "
                             "sed -n 's/.*[[:space:]]\\(\\/[^ ]*\\) (0x.*/\\1/p'); do "
                             "mkdir -p $R$(dirname $f); cp -L $f $R$f; done; echo laid";
        EXPECT_EQ(sim_command("sh -c " + sim_shell_quote(script) + " 2>&1"), "laid\n");
    }
    ~SwitchRoot() { sim_command("rm -rf " + sim_shell_quote(root)); }
    // Every path below root with what it is or holds, to see that nothing changed.
    std::string state() const
    {
        return sim_command("cd " + sim_shell_quote(root) +
                           " && find . -printf '%p %y %l\\n' | LC_ALL=C sort && find . -type f "
                           "-exec md5sum {} + | LC_ALL=C sort -k 2");
    }
    Ran qvault(const std::string &command) const
    {
        int status = -1;
        const std::string out = sim_command(std::string(QVAULT_BINARY) + " " + command +
                                                " --root " + sim_shell_quote(root) + " 2>&1",
                                            &status);
        return Ran{status, out, ""};
    }
    std::string initLink() const
    {
        return sim_command("readlink " + sim_shell_quote(root + "/sbin/init"));
    }
    std::string root;
};

// The machine a program is for, from its ELF header.
std::string machineOf(const std::string &program)
{
    return sim_slurp(program).substr(18, 2);
}

TEST(Switch, OnAndOffAndBackAsItWas)
{
    if (machineOf(boxBootinit) != machineOf("/proc/self/exe"))
        GTEST_SKIP() << "the box build's switch is proven on the emulated box";
    SwitchRoot box;
    Ran on = box.qvault("enable");
    ASSERT_EQ(on.status, 0) << on.out;
    EXPECT_NE(on.out.find("switched on"), std::string::npos) << on.out;
    EXPECT_EQ(box.initLink(), std::string(paths::bootinitProgram) + "\n");
    EXPECT_EQ(sim_command("readlink " + sim_shell_quote(box.root + "/sbin/init.quillon-saved")),
              "init.sysvinit\n");
    Ran again = box.qvault("enable");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("already on"), std::string::npos) << again.out;
    Ran off = box.qvault("disable");
    ASSERT_EQ(off.status, 0) << off.out;
    EXPECT_EQ(box.initLink(), "init.sysvinit\n");
    EXPECT_EQ(sim_command("ls " + sim_shell_quote(box.root + "/sbin")), "init\ninit.sysvinit\n");
    // A box whose /sbin is a link (a merged /usr) is switched where it leads.
    SwitchRoot merged;
    ASSERT_EQ(sim_command("cd " + sim_shell_quote(merged.root) +
                          " && mkdir -p usr && mv sbin usr/sbin && ln -s usr/sbin sbin && echo ok"),
              "ok\n");
    ASSERT_EQ(merged.qvault("enable").status, 0);
    EXPECT_EQ(sim_command("readlink " + sim_shell_quote(merged.root + "/usr/sbin/init")),
              std::string(paths::bootinitProgram) + "\n");
    EXPECT_EQ(sim_command("readlink " + sim_shell_quote(merged.root + "/sbin")), "usr/sbin\n");
}

// update-alternatives as OpenEmbedded's keeps a link: its database below
// $OPKG_OFFLINE_ROOT names the link, then each alternative with its
// priority; the link leads to the one of highest priority. Every call is
// logged in the root's ua.log.
const char *const alternativesStandIn =
    "#!/bin/sh\n"
    "set -e\n"
    "R=${OPKG_OFFLINE_ROOT:-}\n"
    "echo \"$*\" >> \"$R/ua.log\"\n"
    "db=$R/usr/lib/opkg/alternatives\n"
    "case $1 in\n"
    "--install) name=$3; grep -v \"^$4 \" $db/$3 > $db/new || true; echo \"$4 $5\" >> $db/new ;;\n"
    "--remove) name=$2; grep -v \"^$3 \" $db/$2 > $db/new || true ;;\n"
    "esac\n"
    "mv $db/new $db/$name\n"
    "best=$(tail -n +2 $db/$name | sort -k 2 -n | tail -n 1 | cut -d ' ' -f 1)\n"
    "ln -sfn \"$best\" \"$R$(head -n 1 $db/$name)\"\n";

TEST(Switch, ByUpdateAlternativesWhereItKeepsTheInit)
{
    if (machineOf(boxBootinit) != machineOf("/proc/self/exe"))
        GTEST_SKIP() << "the box build's switch is proven on the emulated box";
    for (const int sysvinitPriority : {100, 1000}) {
        SwitchRoot box;
        const std::string r = sim_shell_quote(box.root);
        ASSERT_EQ(
            sim_command("cd " + r + " && mkdir -p usr/lib/opkg/alternatives bin && printf '" +
                        "/sbin/init\\n/sbin/init.sysvinit " + std::to_string(sysvinitPriority) +
                        "\\n' > usr/lib/opkg/alternatives/init && ln -sfn /sbin/init.sysvinit "
                        "sbin/init && echo ok"),
            "ok\n");
        ASSERT_TRUE(
            sim_write_file(box.root + "/bin/update-alternatives", alternativesStandIn, 0755));
        const std::string path = "PATH=" + r + "/bin:$PATH ";
        const std::string bootinit = paths::bootinitProgram;
        int status = -1;
        std::string out =
            sim_command(path + QVAULT_BINARY + " enable --root " + r + " 2>&1", &status);
        if (sysvinitPriority > 900) {
            // Another init stays chosen: refused, and the alternative taken back out.
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("keeps another init"), std::string::npos) << out;
            EXPECT_EQ(box.initLink(), "/sbin/init.sysvinit\n");
            EXPECT_EQ(sim_slurp(box.root + "/ua.log"), "--install /sbin/init init " + bootinit +
                                                           " 900\n--remove init " + bootinit +
                                                           "\n");
            continue;
        }
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(box.initLink(), bootinit + "\n");
        EXPECT_FALSE(sim_command("ls " + r + "/sbin").find("init.quillon-saved") !=
                     std::string::npos);
        out = sim_command(path + QVAULT_BINARY + " disable --root " + r + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(box.initLink(), "/sbin/init.sysvinit\n");
        EXPECT_EQ(sim_slurp(box.root + "/ua.log"), "--install /sbin/init init " + bootinit +
                                                       " 900\n--remove init " + bootinit + "\n");
    }
}

TEST(Switch, RefusedAndNothingChangedWhenSomethingCannotStart)
{
    if (machineOf(boxBootinit) != machineOf("/proc/self/exe"))
        GTEST_SKIP() << "the box build's switch is proven on the emulated box";
    const std::string contrib = "/usr/lib/enigma2/python/Plugins/Extensions/Quillon/contrib";
    // The highest C library version the boot selector needs, by binutils.
    const std::string newest =
        sim_command("objdump -T " + sim_shell_quote(boxBootinit) +
                    " | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1 | tr -d '\\n'");
    ASSERT_EQ(newest.rfind("GLIBC_2.", 0), 0u) << newest;
    const struct {
        const char *what;
        std::string change; // a shell command run in the root
        const char *says;
    } cases[] = {
        {"a library the menu needs is missing", "rm $(find . -name 'libpng16.so.16*')",
         "libpng16.so.16, which quisel needs, is not found"},
        {"a library the boot selector needs is missing", "rm $(find . -name 'libstdc++.so.6*')",
         "libstdc++.so.6, which bootinit needs, is not found"},
        {"the boot selector's loader is missing", "rm $(find . -name 'ld-linux*')", "its loader"},
        {"the C library is older than the programs need",
         // The version the boot selector needs, renamed in the C library's own list.
         "f=$(find . -name libc.so.6) && sed -i 's/" + newest + "\\x00/" +
             newest.substr(0, newest.size() - 1) + "X\\x00/' $f",
         "libc.so.6 on this box lacks"},
        {"the box's own init is missing", "rm sbin/init.sysvinit",
         "/sbin/init.sysvinit is missing"},
        {"the menu is not installed", "rm ." + contrib + "/quisel", "the menu is not installed"},
    };
    for (const auto &c : cases) {
        SwitchRoot box;
        ASSERT_EQ(
            sim_command("cd " + sim_shell_quote(box.root) + " && " + c.change + " && echo changed"),
            "changed\n")
            << c.what;
        const std::string before = box.state();
        Ran on = box.qvault("enable");
        EXPECT_EQ(on.status, 1) << c.what << ": " << on.out;
        EXPECT_NE(on.out.find("not switched on, nothing changed"), std::string::npos) << on.out;
        EXPECT_NE(on.out.find(c.says), std::string::npos) << c.what << ": " << on.out;
        EXPECT_EQ(box.state(), before) << c.what;
        EXPECT_EQ(box.initLink(), "init.sysvinit\n") << c.what;
    }
}

} // namespace
