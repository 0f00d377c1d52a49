// One user's install: `make install` puts the plug-in where mpv finds it by
// itself, keeps the user's own settings, and `make uninstall` takes away
// exactly what install put there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace
{

using Tree = std::map<std::string, std::string>;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry under root, by its relative path: folders, links and files with
// their mode and bytes, so that any change shows.
Tree snapshot(const std::string &root)
{
    Tree tree;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        struct stat st;
        lstat(entry.path().c_str(), &st);
        std::string mode = std::to_string(st.st_mode & 07777);
        if (entry.is_symlink())
            tree[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "dir " + mode;
        else
            tree[name] = "file " + mode + " " +
                         std::to_string(std::hash<std::string>{}(read_file(entry.path().string())));
    }
    return tree;
}

// The value of `key=` in the build's list of installable files ("" if none).
std::string installable(const std::string &key)
{
    std::ifstream in(VANTREL_BUILD_DIR "/install-files.txt");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

struct MakeRun {
    int status;
    std::string output;
};

// `make TARGET` in the source tree against this build, for a user whose HOME
// is `home`; `vars` are more make variables. "install-built" is the copying
// half of `make install`, whose other half (configure and build) is what the
// test run has just done, and must not be redone under running tests.
MakeRun run_make(const std::string &target, const std::string &home,
                 const std::vector<std::string> &vars = {})
{
    std::vector<std::string> argv = {"make",
                                     "-C",
                                     VANTREL_SOURCE_DIR,
                                     "--no-print-directory",
                                     target,
                                     "BUILD=" VANTREL_BUILD_DIR};
    argv.insert(argv.end(), vars.begin(), vars.end());
    // Nothing of an outer make (ctest run from `make test`) or of the
    // developer's own settings may reach it.
    Process make(argv, {"HOME=" + home,
                        "MAKEFLAGS=", "MFLAGS=", "MAKELEVEL=", "MPV_CONFIG_DIR=", "PREFIX="});
    int status = make.wait_exit(120);
    return {status, make.output().text()};
}

bool is_executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(Install, MpvLoadsTheInstalledPluginByItselfAndUninstallRestoresTheFolder)
{
    TempDir home;
    OscReceiver out;
    // A user who already has mpv settings, a tool of their own and a
    // configuration for the plug-in.
    write_file(home.file(".config/mpv/input.conf"), "# the user's own keys\n");
    write_file(home.file(".local/bin/their-tool"), "#!/bin/sh\n");
    write_default_config(home.path(), out.port(), free_udp_port());
    const std::string config = home.file(".config/mpv/script-opts/mpv-vantrel-plugin.toml");
    const std::string their_config = read_file(config);
    TempDir show;
    write_file(show.file("show.mkv.csv"), "00:00:00.5,/install/cue\n");
    copy_file(make_clip({3, 25, true}), show.file("show.mkv"));
    Tree before = snapshot(home.path());

    MakeRun install = run_make("install-built", home.path());
    ASSERT_EQ(install.status, 0) << install.output;
    const std::string plugin = home.file(".config/mpv/scripts/mpv-vantrel-plugin.so");
    EXPECT_EQ(read_file(plugin), read_file(plugin_path()));
    EXPECT_EQ(read_file(config), their_config) << "the user's configuration was overwritten";
    EXPECT_NE(install.output.find("kept " + config), std::string::npos) << install.output;
    if (!installable("checker").empty()) {
        // The installed copy runs from its new place and reads the show's list.
        Process checker({home.file(".local/bin/vantrel-cues"), show.file("show.mkv")}, {});
        EXPECT_EQ(checker.wait_exit(30), 0) << checker.output().text();
        EXPECT_EQ(checker.output().count("/install/cue"), 1) << checker.output().text();
    }
    if (!installable("manpage").empty()) {
        EXPECT_TRUE(fs::exists(home.file(".local/share/man/man1/vantrel-cues.1")));
    }

    {
        // No --script and no --no-config: mpv finds the plug-in on its own.
        MpvOptions options{{show.file("show.mkv")}, {}, home.path()};
        options.with_plugin = false;
        options.no_config = false;
        Mpv mpv(options);
        EXPECT_TRUE(out.wait_for("/install/cue", 20)) << mpv.output().text();
        EXPECT_EQ(mpv.wait_exit(30), 0) << mpv.output().text();
        EXPECT_EQ(mpv.output().count("Plugin 'mpv-vantrel' loaded."), 1) << mpv.output().text();
    }

    MakeRun uninstall = run_make("uninstall", home.path());
    ASSERT_EQ(uninstall.status, 0) << uninstall.output;
    Tree after = snapshot(home.path());
    after.erase("mpv.sock"); // the test's own IPC socket
    EXPECT_EQ(after, before) << uninstall.output;
}

// Where install puts things, and what uninstall leaves, from an empty HOME.
TEST(Install, UninstallLeavesAnEmptyHomeEmptyExceptForAChangedConfiguration)
{
    struct Case {
        const char *name;
        bool custom_folders; // MPV_CONFIG_DIR and PREFIX given
        bool twice;          // install run a second time over the first
        bool edit_config;    // the user changes the example after install
    } cases[] = {
        {"default folders", false, false, false},
        {"installed twice", false, true, false},
        {"configuration edited", false, false, true},
        {"folders given", true, false, false},
    };
    const std::string example = read_file(installable("example"));
    ASSERT_FALSE(example.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::string mpv_dir = home.file(".config/mpv");
        std::string prefix = home.file(".local");
        std::vector<std::string> vars;
        if (c.custom_folders) {
            mpv_dir = home.file("show rig/mpv");
            prefix = home.file("opt/show");
            vars = {"MPV_CONFIG_DIR=" + mpv_dir, "PREFIX=" + prefix};
        }

        MakeRun install = run_make("install-built", home.path(), vars);
        ASSERT_EQ(install.status, 0) << install.output;
        if (c.twice) {
            install = run_make("install-built", home.path(), vars);
            ASSERT_EQ(install.status, 0) << install.output;
        }
        const std::string config = mpv_dir + "/script-opts/mpv-vantrel-plugin.toml";
        EXPECT_EQ(read_file(mpv_dir + "/scripts/mpv-vantrel-plugin.so"), read_file(plugin_path()));
        EXPECT_EQ(read_file(config), example);
        EXPECT_TRUE(fs::exists(prefix + "/share/mpv-vantrel/installed.txt"));
        if (!installable("checker").empty()) {
            EXPECT_TRUE(is_executable(prefix + "/bin/vantrel-cues"));
        }
        if (c.edit_config)
            write_file(config, example + "\n[osc_in]\nport = 47000\n");

        MakeRun uninstall = run_make("uninstall", home.path(), vars);
        ASSERT_EQ(uninstall.status, 0) << uninstall.output;
        Tree left = snapshot(home.path());
        if (c.edit_config) {
            EXPECT_NE(uninstall.output.find("kept " + config), std::string::npos)
                << uninstall.output;
            Tree expected = {{".config", ""},
                             {".config/mpv", ""},
                             {".config/mpv/script-opts", ""},
                             {".config/mpv/script-opts/mpv-vantrel-plugin.toml", ""}};
            for (auto &[name, what] : left)
                what = "";
            EXPECT_EQ(left, expected) << uninstall.output;
        } else {
            EXPECT_EQ(left, Tree{}) << uninstall.output;
        }
    }
}

TEST(Install, UninstallWithNothingInstalledChangesNothing)
{
    TempDir home;
    write_file(home.file(".config/mpv/scripts/mpv-vantrel-plugin.so"), "someone else's copy");
    Tree before = snapshot(home.path());
    MakeRun uninstall = run_make("uninstall", home.path());
    EXPECT_EQ(uninstall.status, 0) << uninstall.output;
    EXPECT_NE(uninstall.output.find("nothing to uninstall"), std::string::npos) << uninstall.output;
    EXPECT_EQ(snapshot(home.path()), before);
}

} // namespace
