// Plumo's udev rule and the script that installs it. udev itself does not run on
// these machines, and Debian 12's udev has no `udevadm verify`: the rule's matches,
// assignments and place in udev's order are checked here, and `udevadm verify`
// runs too where the installed udev has it.

#include "support/TempDir.h"
#include "support/process/Process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

const std::filesystem::path ruleFile =
    std::filesystem::path(PLUMO_SOURCE_DIR) / "resources/70-plumo-input.rules";
const std::filesystem::path installScript =
    std::filesystem::path(PLUMO_SOURCE_DIR) / "scripts/install-input-rule.sh";

// One rule line as key, operator and value, in order.
struct Term {
    std::string key;
    std::string op;
    std::string value;
};
using Rule = std::vector<Term>;

// Parses udev's rule syntax strictly enough to catch a broken line: comma-separated
// KEY{attr}OP"value" terms; any text that is no such term fails the parse.
std::vector<Rule> parseRules(const std::string& text, std::string* error) {
    static const std::regex term(
        R"re(^\s*([A-Z_]+(\{[A-Za-z0-9_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<Rule> rules;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        Rule rule;
        std::string rest = line;
        std::smatch match;
        while (!rest.empty() && rest.find_first_not_of(" \t") != std::string::npos) {
            if (!std::regex_search(rest, match, term)) {
                *error = "line " + std::to_string(number) + ": cannot read \"" + rest + "\"";
                return {};
            }
            rule.push_back({match[1], match[3], match[4]});
            rest = match.suffix();
        }
        rules.push_back(rule);
    }
    return rules;
}

bool has(const Rule& rule, const std::string& key, const std::string& op, const std::string& value) {
    return std::any_of(rule.begin(), rule.end(),
                       [&](const Term& t) { return t.key == key && t.op == op && t.value == value; });
}

TEST(InputRule, GivesTheUserAtTheMachineKeyboardsAndUinputAndNothingElse) {
    std::string error;
    const auto rules = parseRules(readFile(ruleFile), &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(rules.size(), 2u);

    const Rule& keyboards = rules[0];
    EXPECT_TRUE(has(keyboards, "SUBSYSTEM", "==", "input"));
    EXPECT_TRUE(has(keyboards, "KERNEL", "==", "event*"));
    EXPECT_TRUE(has(keyboards, "ENV{ID_INPUT_KEYBOARD}", "==", "1"));
    EXPECT_TRUE(has(keyboards, "TAG", "+=", "uaccess"));

    const Rule& uinput = rules[1];
    EXPECT_TRUE(has(uinput, "SUBSYSTEM", "==", "misc"));
    EXPECT_TRUE(has(uinput, "KERNEL", "==", "uinput"));
    EXPECT_TRUE(has(uinput, "TAG", "+=", "uaccess"));
    // The node exists before the module loads, so that its access is in place then.
    EXPECT_TRUE(has(uinput, "OPTIONS", "+=", "static_node=uinput"));

    for (const Rule& rule : rules) {
        // Each rule matches a subsystem and a kernel name: none applies to every device.
        EXPECT_TRUE(std::any_of(rule.begin(), rule.end(),
                                [](const Term& t) { return t.key == "SUBSYSTEM" && t.op == "=="; }));
        EXPECT_TRUE(std::any_of(rule.begin(), rule.end(),
                                [](const Term& t) { return t.key == "KERNEL" && t.op == "=="; }));
        // Access comes only through uaccess: no group (never "input"), owner or mode.
        for (const Term& t : rule) {
            const bool match = t.op == "==" || t.op == "!=";
            const bool allowed = match || (t.key == "TAG" && t.value == "uaccess") || t.key == "OPTIONS";
            EXPECT_TRUE(allowed) << t.key << t.op << '"' << t.value << '"';
        }
    }
}

TEST(InputRule, RunsAfterKeyboardsAreNamedAndBeforeTheSeatGivesAccess) {
    // udev runs the rules of all its folders in the order of their file names.
    const std::string name = ruleFile.filename().string();
    // ID_INPUT_KEYBOARD is set here.
    EXPECT_GT(name, std::string("60-input-id.rules"));
    // The seat tag that lets logind move the access along with the active session.
    EXPECT_LT(name, std::string("71-seat.rules"));
    // Where "uaccess" turns into the access itself.
    EXPECT_LT(name, std::string("73-seat-late.rules"));
}

TEST(InputRule, UdevadmVerifyAcceptsItWhereUdevHasIt) {
    std::string help;
    if (runCommand({"sh", "-c", "command -v udevadm >/dev/null && udevadm verify --help"}, &help) != 0) {
        // Debian 12's udev (252) has no verify; the checks above stand in for it.
        return;
    }
    std::string output;
    EXPECT_EQ(runCommand({"udevadm", "verify", "--no-summary", ruleFile.string()}, &output), 0) << output;
}

// Runs the install script against a rules folder and control socket of the test's own.
struct Install {
    TempDir dir;
    std::filesystem::path rules = dir / "rules.d";
    std::filesystem::path control = dir / "control";
    std::filesystem::path log = dir / "udevadm.log";

    Install() {
        // A udevadm that only notes how it was called.
        writeFile(dir / "bin/udevadm", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n");
        std::filesystem::permissions(dir / "bin/udevadm", std::filesystem::perms::owner_all);
    }
    int run(std::string* output) const {
        return runCommand(
            {"env", "PLUMO_UDEV_RULES_DIR=" + rules.string(), "PLUMO_UDEV_CONTROL=" + control.string(),
             "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"), "bash", installScript.string()},
            output);
    }
    // udev's control socket: udev is running.
    int listen() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", control.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }
};

TEST(InputRuleInstall, WithoutUdevTheRuleIsInstalledWithOneLineAndNoReload) {
    Install install;
    std::string output;
    ASSERT_EQ(install.run(&output), 0) << output;
    EXPECT_EQ(readFile(install.rules / "70-plumo-input.rules"), readFile(ruleFile));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("Installed " + (install.rules / "70-plumo-input.rules").string()),
              std::string::npos);
    EXPECT_NE(output.find("read keyboards"), std::string::npos);
    EXPECT_NE(output.find("udev is not running here"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(install.log)) << "no udevadm call without udev";
    EXPECT_EQ(std::filesystem::status(install.rules / "70-plumo-input.rules").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    // Run again (every `make run` does): nothing to do, nothing said.
    output.clear();
    ASSERT_EQ(install.run(&output), 0);
    EXPECT_EQ(output, "");
}

TEST(InputRuleInstall, WhereUdevRunsItReloadsAndAppliesTheRuleToInputDevicesAndUinput) {
    Install install;
    const int socket = install.listen();
    // An older rule is replaced.
    writeFile(install.rules / "70-plumo-input.rules", "# old\n");
    std::string output;
    ASSERT_EQ(install.run(&output), 0) << output;
    ::close(socket);
    EXPECT_EQ(readFile(install.rules / "70-plumo-input.rules"), readFile(ruleFile));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(output.find("not running"), std::string::npos);
    EXPECT_EQ(readFile(install.log),
              "control --reload\n"
              "trigger --action=change --subsystem-match=input\n"
              "trigger --action=change --subsystem-match=misc --sysname-match=uinput\n");
}

}  // namespace
}  // namespace plumo::test
