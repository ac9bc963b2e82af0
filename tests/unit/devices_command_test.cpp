/*
 * Runs the device listing over a virtual HID bus and checks its text, its JSON event and its
 * hints. Each run writes to temporary files, which are read back and closed once the command has
 * returned. The bus is filled by plugging interfaces in, and refusals to open are set per path, so
 * no hardware is involved. The URI test goes one step further and feeds each listed URI to the
 * parser and the USB link, to see which interface it really opens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "links/link_uri.h"
#include "links/usb_hid_link.h"
#include "platform/virtual/virtual_hid_bus.h"

namespace quillon {
namespace {

struct Output {
    std::string out;
    std::string err;
    cli::ExitCode code;
};

// Reads from the start, whatever position the writer left, and closes the file. The handle is dead
// afterwards, so each file can be read only once.
std::string ReadAll(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) {
        text.append(buffer, n);
    }
    (void)std::fclose(f);
    return text;
}

// Passes no JSON writer, so this covers the text form of the listing. The streams are read only
// after the command has returned.
Output RunDevices(platform::HidBackend& hid, bool all) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const cli::ExitCode code = cli::RunDevices(hid, all, out, err);
    return {ReadAll(out), ReadAll(err), code};
}

TEST(DevicesCommand, ListsTesselsOrEverything) {
    platform::VirtualHidBus bus;
    Output none = RunDevices(bus, false);
    EXPECT_EQ(none.code, cli::EXIT_OK);
    EXPECT_EQ(none.out, "No Tessel found: no HID interface has the ids 04D8:003C.\n");
    EXPECT_EQ(RunDevices(bus, true).out, "No HID interfaces found.\n");

    // The keyboard has other ids and no serial number, so it tests both the id filter and the
    // fallbacks for a missing serial.
    bus.Plug({"/dev/hidraw0", 0x046D, 0xC31C, "Logi", "Keyboard", ""});
    bus.Plug({"/dev/hidraw2", 0x04D8, 0x003C, "Maker", "Tessel Bootloader", "T-0042"});
    const Output tessels = RunDevices(bus, false);
    // Comparing the whole output, not searching in it, also proves that the keyboard is left out.
    EXPECT_EQ(tessels.out,
              "/dev/hidraw2  04D8:003C  manufacturer \"Maker\"  product \"Tessel Bootloader\"  "
              "serial \"T-0042\"  link usb:04D8:003C:serial=T-0042\n");
    EXPECT_EQ(tessels.err, "");

    const Output all = RunDevices(bus, true);
    EXPECT_NE(all.out.find("/dev/hidraw0  046D:C31C"), std::string::npos);
    // An empty serial is shown as a dash, and the link then has to name the path.
    EXPECT_NE(all.out.find("serial \"-\"  link usb:046D:C31C:path=/dev/hidraw0\n"),
              std::string::npos);
    EXPECT_NE(all.out.find("/dev/hidraw2"), std::string::npos);
}

// One `devices` event holding every interface listed, an empty array when
// none is; the text lines go away, the udev hint stays on stderr.
TEST(DevicesCommand, JsonListsEveryInterfaceInOneEvent) {
    platform::VirtualHidBus bus;
    // Runs the command once with a JSON writer and returns the event's device array with whatever
    // went to stderr. Its own checks hold for each call: success, no text on stdout, and exactly
    // one line of JSON.
    const auto devicesOf = [&bus](bool all) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::FILE* lines = std::tmpfile();
        cli::JsonLines json(lines);
        EXPECT_EQ(cli::RunDevices(bus, all, out, err, &json), cli::EXIT_OK);
        EXPECT_EQ(ReadAll(out), "");
        const std::string errors = ReadAll(err);
        const std::string text = ReadAll(lines);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        const cli::Json event = cli::Json::parse(text);
        EXPECT_EQ(event.at("event"), "devices");
        return std::make_pair(event.at("devices"), errors);
    };
    // With nothing plugged in, the event is still written and its array is empty, with or without
    // the filter.
    EXPECT_EQ(devicesOf(false).first, cli::Json::array());
    EXPECT_EQ(devicesOf(true).first, cli::Json::array());

    bus.Plug({"/dev/hidraw0", 0x046D, 0xC31C, "Logi", "", ""});
    bus.Plug({"/dev/hidraw2", 0x04D8, 0x003C, "Maker", "Tessel Bootloader", "T-0042"});
    // JSON carries the ids as decimal numbers while the URI keeps four hex digits: 0x04D8 is 1240
    // and 0x003C is 60.
    const cli::Json tessel = cli::Json::parse(R"({"path":"/dev/hidraw2","vendor_id":1240,
        "product_id":60,"manufacturer":"Maker","product":"Tessel Bootloader","serial":"T-0042",
        "uri":"usb:04D8:003C:serial=T-0042"})");
    // Empty product and serial strings become null here, where the text form prints a dash for the
    // serial.
    const cli::Json keyboard = cli::Json::parse(R"({"path":"/dev/hidraw0","vendor_id":1133,
        "product_id":49948,"manufacturer":"Logi","product":null,"serial":null,
        "uri":"usb:046D:C31C:path=/dev/hidraw0"})");
    EXPECT_EQ(devicesOf(false).first, cli::Json::array({tessel}));
    // Array comparison is ordered, so this also fixes the order of the listing: the keyboard was
    // plugged in first.
    EXPECT_EQ(devicesOf(true).first, cli::Json::array({keyboard, tessel}));

    // An interface that refuses to open stays in the list with all its fields; only stderr
    // changes.
    bus.RefuseOpen("/dev/hidraw2", EACCES);
    const auto [refused, errors] = devicesOf(false);
    EXPECT_EQ(refused, cli::Json::array({tessel}));
    EXPECT_NE(errors.find("70-tessel.rules"), std::string::npos) << errors;
}

// Each listed interface gets the URI that opens it and no other: its serial
// number where that is its own among interfaces with its ids, else its path.
// Checked by opening each URI on the same bus.
TEST(DevicesCommand, EachUriSelectsItsOwnInterface) {
    platform::VirtualHidBus bus;
    struct Plugged {
        platform::HidInterfaceInfo info;
        const char* uri;
    } plugged[] = {
        {{"/dev/hidraw1", 0x04D8, 0x003C, "Maker", "Tessel", "T-0001"},
         "usb:04D8:003C:serial=T-0001"},
        // One device's two interfaces: the serial would pick the first.
        {{"/dev/hidraw2", 0x04D8, 0x003C, "Maker", "Tessel", "T-0002"},
         "usb:04D8:003C:path=/dev/hidraw2"},
        {{"/dev/hidraw3", 0x04D8, 0x003C, "Maker", "Tessel", "T-0002"},
         "usb:04D8:003C:path=/dev/hidraw3"},
        {{"/dev/hidraw4", 0x04D8, 0x003C, "Maker", "Tessel", ""},
         "usb:04D8:003C:path=/dev/hidraw4"},
        // The same serial under other ids takes nothing away.
        {{"/dev/hidraw5", 0x04D8, 0x0033, "Maker", "Other", "T-0001"},
         "usb:04D8:0033:serial=T-0001"},
        {{"/dev/hid:6 %", 0x04D8, 0x003C, "Maker", "Tessel", "a:b c%\xC3\xB1"},
         "usb:04D8:003C:serial=a%3Ab%20c%25%C3%B1"},
    };
    // All interfaces are plugged in before the listing runs, because whether a serial can be used
    // depends on the others present.
    for (const Plugged& p : plugged) {
        bus.Plug(p.info);
    }
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* lines = std::tmpfile();
    cli::JsonLines json(lines);
    ASSERT_EQ(cli::RunDevices(bus, true, out, err, &json), cli::EXIT_OK);
    (void)ReadAll(out);
    (void)ReadAll(err);
    const cli::Json listed = cli::Json::parse(ReadAll(lines)).at("devices");
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i
    // and relies on the listing keeping plug order.
    ASSERT_EQ(listed.size(), std::size(plugged));
    const std::string text = RunDevices(bus, true).out;
    for (std::size_t i = 0; i < std::size(plugged); ++i) {
        const std::string uri = listed[i].at("uri");
        EXPECT_EQ(uri, plugged[i].uri);
        // The text form must offer the same URI as the JSON. The closing newline in the search
        // keeps a longer URI from matching by its beginning.
        EXPECT_NE(text.find("  link " + uri + "\n"), std::string::npos) << text;

        std::string error;
        // Parsing has to undo the escapes for the open to find its device: the last serial is
        // listed as a%3Ab%20c%25%C3%B1 and must come back as the bytes that were plugged in.
        const auto target = ParseLinkUri(uri, &error);
        ASSERT_TRUE(target) << uri << ": " << error;
        CUsbHidLink link;
        ASSERT_TRUE(link.Open(target->vendorId, target->productId, platform::NO_WINDOW,
                              {target->usbSerial, target->usbPath}))
            << uri;
        // A successful open is not enough, as a URI could reach a neighbour with the same ids; the
        // opened path tells them apart.
        EXPECT_EQ(link.OpenedPath(), plugged[i].info.path) << uri;
    }
}

// A missing permission is not a failure of the listing: the device is still printed and the exit
// code stays OK, with the reason and the rule's file name on stderr.
TEST(DevicesCommand, HintsAtTheUdevRuleWhenPermissionIsMissing) {
    platform::VirtualHidBus bus;
    bus.Plug({"/dev/hidraw2", 0x04D8, 0x003C, "Maker", "Tessel", "1"});
    bus.RefuseOpen("/dev/hidraw2", EACCES);
    const Output result = RunDevices(bus, false);
    EXPECT_EQ(result.code, cli::EXIT_OK);
    EXPECT_NE(result.out.find("/dev/hidraw2"), std::string::npos);
    EXPECT_NE(result.err.find("/dev/hidraw2: Permission denied"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("70-tessel.rules"), std::string::npos);

    // Sets a different reason for the same path. A busy device leaves stderr empty, since a udev
    // rule would not help there.
    bus.RefuseOpen("/dev/hidraw2", EBUSY);
    EXPECT_EQ(RunDevices(bus, false).err, "") << "only a permission problem gets the hint";
}

}  // namespace
}  // namespace quillon
