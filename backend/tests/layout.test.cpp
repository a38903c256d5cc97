// The module map, checked: every source under backend/src includes only the
// folders its own may depend on, no GUI or web-server header reaches the
// core or the app assembly, the fleet's publisher knows no source of its
// own, and a front end reaches the fleet only through the app (start_app).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kCore = {"sys",   "ports", "agents", "sessions", "hooks",
                                     "fleet", "focus", "usage",  "update",   "remote"};

// What each folder may include besides itself. The core depends downwards
// and on ports/, the interfaces it calls out through; the app assembly on
// the core; each front end on the app and the core but the fleet and the
// other machines, which only the app wires, never on another front end.
std::set<std::string> allowed_for(const std::string& module) {
    std::map<std::string, std::set<std::string>> rules = {
        {"sys", {}},
        {"ports", {"sys"}},
        {"agents", {"ports", "sys"}},
        {"sessions", {"agents", "ports", "sys"}},
        {"hooks", {"sessions", "agents", "ports", "sys"}},
        {"fleet", {"hooks", "sessions", "agents", "ports", "sys"}},
        {"focus", {"agents", "ports", "sys"}},
        {"usage", {"sessions", "ports", "sys"}},
        {"update", {"ports", "sys"}},
        {"remote", {"fleet", "hooks", "sessions", "agents", "ports", "sys"}},
    };
    std::set<std::string> out;
    if (auto it = rules.find(module); it != rules.end()) {
        out = it->second;
    } else if (module == "app") {
        out = kCore;
    } else if (module.starts_with("shell/")) {
        out = kCore;
        out.erase("fleet");
        out.erase("remote");
        out.insert("app");
    } else if (module == "main.cpp") {
        out = {"app"};
    }
    out.insert(module);
    return out;
}

// The folder a source belongs to: "sessions", "app", "shell/gtk", or the
// file itself at the top.
std::string module_of(const fs::path& relative) {
    auto it = relative.begin();
    std::string first = it->string();
    if (first == "shell" && std::next(it) != relative.end())
        return "shell/" + std::next(it)->string();
    return first;
}

// The one header of another folder's that a rule above would refuse and the
// file may still include: the feed's protocol, which the feed front end
// writes; nothing else of the other machines.
bool allowed_across(const std::string& module, const std::string& header) {
    return module.starts_with("shell/") && header == "remote/feed_protocol.h";
}

// The publisher merges what its sources hand in and includes none of them:
// only the session record, fleet order, ports/ and sys/.
bool publisher_may_include(const std::string& header) {
    return header.starts_with("ports/") || header.starts_with("sys/") ||
           header == "sessions/session.h" || header == "fleet/snapshot.h" ||
           header == "fleet/publisher.h";
}

// Headers of the desktop and web-server libraries: only front ends use them.
bool is_gui_header(const std::string& header) {
    static const std::regex gui(
        R"(^(gtk|gdk|webkit2|JavaScriptCore|jsc|libsoup|libayatana-appindicator|libnotify)/)");
    return std::regex_search(header, gui);
}

struct Include {
    std::string file;
    std::string header;
};

std::vector<Include> includes_of(const fs::path& root) {
    std::vector<Include> out;
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        const std::string rel = fs::relative(entry.path(), root).string();
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, include)) out.push_back({rel, m[1].str() + m[2].str()});
        }
    }
    return out;
}

}  // namespace

TEST(Layout, EachFolderIncludesOnlyWhatItMayDependOn) {
    const fs::path root = fs::path(TH_SOURCE_DIR) / "backend" / "src";
    const auto includes = includes_of(root);
    ASSERT_GT(includes.size(), 100u) << "read no sources below " << root;
    for (const auto& [file, header] : includes) {
        const std::string module = module_of(file);
        const bool quoted = header[0] == '"';
        const std::string name = header.substr(1);
        if (quoted) {
            const std::string target = module_of(name);
            EXPECT_TRUE(allowed_for(module).contains(target) || allowed_across(module, name))
                << file << " includes " << name << ": " << module << " may not depend on "
                << target;
            if (file.starts_with("fleet/publisher.")) {
                EXPECT_TRUE(publisher_may_include(name))
                    << file << " includes " << name << ": the publisher knows no source";
            }
        } else if (module != "shell/gtk" && module != "shell/web") {
            EXPECT_FALSE(is_gui_header(name))
                << file << " includes <" << name << ">: only the front ends use GUI libraries";
        }
    }
}

// The rule itself: a few edges it must refuse, so the check cannot pass by
// allowing everything.
TEST(Layout, TheRulesRefuseUpwardAndSidewaysEdges) {
    struct Case {
        const char* from;
        const char* to;
        bool ok;
    } cases[] = {
        {"fleet", "sessions", true},       {"sessions", "fleet", false},   // downwards only
        {"focus", "app", false},           {"fleet", "shell/gtk", false},  // the core never goes up
        {"shell/gtk", "shell/web", false}, {"shell/web", "app", true},     // front ends apart
        {"sys", "ports", false},           {"usage", "ports", true},
        {"shell/gtk", "fleet", false},     {"shell/web", "remote", false},  // only through app/
        {"shell/feed", "app", true},       {"shell/feed", "shell/web", false},
        {"remote", "fleet", true},         {"fleet", "remote", false},  // sources above
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed_for(c.from).contains(c.to), c.ok) << c.from << " -> " << c.to;
    EXPECT_TRUE(is_gui_header("gtk/gtk.h"));
    EXPECT_TRUE(is_gui_header("libsoup/soup.h"));
    EXPECT_FALSE(is_gui_header("gio/gio.h"));  // the bus, which Konsole's focus uses
    EXPECT_TRUE(allowed_across("shell/feed", "remote/feed_protocol.h"));
    EXPECT_FALSE(allowed_across("shell/feed", "remote/hosts.h"));
    EXPECT_FALSE(publisher_may_include("remote/connection.h"));
    EXPECT_FALSE(publisher_may_include("fleet/publish.h"));  // this machine's source
}
