/*
 * Loads the metaconfig files of one directory into a table of applications and their components,
 * and answers queries about which component owns which files, sections and configuration keys.
 * configure drives the load: the parser hands its records to add_component, and build_file_rules
 * then turns the collected sections into pattern rules per configuration file. The queries read
 * the same maps that configure clears and refills, and no lock is taken here, so the two must not
 * overlap; during a reconfiguration the agent holds its other workers at a barrier.
 */
#include "agent/core/amc_data.h"

#include <cctype>
#include <ctime>
#include <memory>

#include <boost/filesystem.hpp>
#include "agent/core/config.h"
#include "agent/core/metaconfig.h"
#include "agent/core/utils.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/shown_text.h"
#include "kern/timestamp.h"

const char amc_data_name[] = "Metaconfig data";

namespace {

std::string to_std(const ci_string& s) { return std::string(s.data(), s.size()); }
ci_string to_ci(const std::string& s) { return ci_string(s.data(), s.size()); }


bool ends_with_amc(const std::string& path) {
  static const char ext[] = ".amc";
  // Without this check, size() - 4 would wrap around for a shorter path and substr would throw.
  if (path.size() < 4) return false;
  return to_ci(path.substr(path.size() - 4)) == ci_string(ext);
}

// White space of the process's global locale.
std::string trim_space(const std::string& s) {
  // The kept text is the half-open range from b to e: " ab " gives b = 1, e = 3 and "ab", while a
  // blank string ends with b equal to e and gives an empty one. The cast is needed because isspace
  // is undefined for negative char values.
  std::string::size_type b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// "Name = pattern : pattern" -> the name and the patterns; a section without
// "=" gives an empty name and no pattern.
void split_rule_section(const std::string& section, std::string& name,
                        std::vector<std::string>& patterns) {
  // Both outputs are cleared first because build_file_rules passes the same two variables for one
  // section after another.
  name.clear();
  patterns.clear();
  const std::string::size_type eq = section.find('=');
  if (eq == std::string::npos) return;
  name = trim_space(section.substr(0, eq));
  const std::string rest = section.substr(eq + 1);
  std::string::size_type from = 0;
  // The piece is stored before the end is tested, so there is at least one pattern once "=" is
  // found: "N = a : b" gives "a" and "b", and "N =" gives a single empty pattern.
  for (;;) {
    const std::string::size_type colon = rest.find(':', from);
    patterns.push_back(trim_space(rest.substr(from, colon == std::string::npos ? colon : colon - from)));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
}

// These applications get fixed file rules in build_file_rules, and filter_config passes their
// configuration through whole.
bool is_special_app(d_uint32_t id) { return id == 49 || id == 50 || id == 51; }

// How much of a path and of a component name an error shows: two paths and
// a name, every byte of them escaped, still leave the error's own words
// within one log line.
const std::size_t shown_path_bytes = 512;
const std::size_t shown_name_bytes = 128;

std::string shown_path(const std::string& path) { return shown_value(path, shown_path_bytes); }

class amc_data_impl : public amc_data_t {
 public:
  amc_data_impl(agent_t& agent, const std::string& default_dir)
      : agent_(&agent),
        default_dir_(default_dir),
        file_time_(0) {
    using namespace std::placeholders;
    // The callbacks hold this object's address, and the object owns the parser, so the parser must
    // not be handed to anything that outlives it.
    parser_ = create_amc_parser(std::bind(&amc_data_impl::add_component, this, _1, _2, _3, _4, _5),
                                std::bind(&amc_data_impl::on_parse_error, this, _1));
  }

  // Rebuilds everything from nothing. The clearing is required: on a second load add_component
  // would otherwise find the old components and reject them as duplicates. An exception leaves the
  // tables partly filled, and the agent answers it by stopping its subsystems.
  void configure(config_t& config) override {
    apps_.clear();
    file_rules_.clear();

    static const char dir_key[] = "Agent/MetaConfigDir";
    // A missing key and a key with several values both end in the handler below, so either one
    // costs a warning and not the start.
    try {
      const config_t::param_t& param = config.get(dir_key);
      if (param.values.size() > 1)
        throw std::runtime_error(config.error_text("Multiple values are not allowed", dir_key));
      dir_ = param.values.front();
    } catch (const std::exception& e) {
      config.warn(std::string(e.what()) + ". Default value (" + default_dir_ + ") used.");
      dir_ = default_dir_;
    }
    KERN_LOG(LL_DEBUG2, "[Metaconfig data] Will search amc_files in %s", shown_path(dir_).c_str());

    namespace fs = boost::filesystem;
    // Subdirectories are not entered, and the order of the files is unspecified, so a duplicate
    // component may be reported against either of its two files.
    for (fs::directory_iterator it(dir_), end; it != end; ++it) {
      const std::string path = it->path().string();
      if (!ends_with_amc(path)) continue;
      // The file time and, below, the path must be set before parse, because add_component and
      // on_parse_error read them while it runs.
      file_time_ = fs::last_write_time(it->path());
      KERN_LOG(LL_DEBUG2, "[Metaconfig data] parsing metaconfig file \"%s\"", shown_path(path).c_str());
      const std::string text = read_whole_file(path, max_metaconfig_file_size);
      parsing_ = path;
      try {
        parser_->parse(text);
      } catch (const std::exception& e) {
        // The parser's texts say what is wrong, not in which of the files.
        throw std::runtime_error(place() + e.what());
      }
    }
    parser_->reset();

    for (auto& app : apps_) build_file_rules(app.second, is_special_app(app.first));
    dump_state();
  }

  std::vector<d_uint32_t> app_ids() const override {
    std::vector<d_uint32_t> ids;
    for (const auto& app : apps_) ids.push_back(app.first);
    return ids;
  }

  // Paths are compared exactly. One file may belong to several components, and an unknown path
  // gives an empty set, whereas file_rules throws for it.
  std::set<app_comp_id_t> components_of_file(const std::string& path) const override {
    std::set<app_comp_id_t> out;
    for (const auto& app : apps_)
      for (const auto& comp : app.second.components)
        if (comp.second.files.count(path)) out.insert(app_comp_id_t{app.first, comp.first});
    return out;
  }

  std::set<ci_string> components_of_app(d_uint32_t id) const override {
    std::set<ci_string> out;
    for (const auto& comp : find_app(id).components) out.insert(comp.first);
    return out;
  }

  regex_map_t file_rules(const std::string& path) const override {
    const auto it = file_rules_.find(path);
    if (it == file_rules_.end()) throw unknown_file(path);
    return it->second;
  }

  std::string app_name(d_uint32_t id) const override { return join_names(find_app(id)); }

  d_uint32_t app_id(const std::string& name) const override {
    // The name must equal one of the application's names, not the joined form app_name returns. If
    // two applications share a name, the lower id wins, as the map is ordered by id.
    for (const auto& app : apps_)
      if (app.second.names.count(name)) return app.first;
    throw std::runtime_error("unknown application: " + name);
  }

  bool has_component(d_uint32_t id, const ci_string& component) const override {
    // Both lookups report a miss by throwing, so an unknown application and an unknown component
    // alike become false.
    try {
      find_component(find_app(id), component);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool has_any_app_7_101_109() const override {
    return apps_.count(7) || apps_.count(101) || apps_.count(109);
  }

  void filter_config(d_uint32_t id, const ci_string& component, const app_config_map_t& in,
                     app_config_map_t& out) const override {
    // The lookup comes before the special case, so an unknown component throws for those
    // applications too.
    const component_rec_t& comp = find_component(find_app(id), component);
    if (is_special_app(id)) {
      if (&in != &out) out = in;
      return;
    }
    // Matching entries are added to what out already holds; only the special case above replaces
    // its contents.
    for (const auto& entry : in)
      if (key_in_component(comp, to_std(entry.first))) out[entry.first] = entry.second;
  }

  void component_files(d_uint32_t id, const ci_string& component,
                       std::set<std::string>& out) const override {
    const component_rec_t& comp = find_component(find_app(id), component);
    if (&out != &comp.files) out = comp.files;
  }

  void all_files(std::set<std::string>& out) const override {
    // Adds to out without clearing it, unlike component_files. A file whose components have no
    // sections has no entry in file_rules_ and is not listed.
    for (const auto& file : file_rules_) out.insert(file.first);
  }

  bool has_any_app_7_10_62_101_109() const override {
    return apps_.count(7) || apps_.count(10) || apps_.count(62) || apps_.count(101) ||
           apps_.count(109);
  }

  bool has_app_51() const override { return apps_.count(51) != 0; }

  int spamfilter_flag() const override { return has_component(44, "spamfilter") ? 3 : 0; }

  std::set<ci_string> component_sections(d_uint32_t id, const ci_string& component) const override {
    return find_component(find_app(id), component).sections;
  }

 private:
  struct component_rec_t {
    std::string source;  // the metaconfig file that defines it
    std::set<std::string> files;
    // Holds the raw text from the metaconfig until build_file_rules replaces each "Name =
    // patterns" entry with its plain name.
    std::set<ci_string> sections;
  };
  // One application id, gathered from add_component calls that may come from several files and
  // carry different names.
  struct app_rec_t {
    std::set<std::string> names;
    std::string stamp;
    std::map<ci_string, component_rec_t> components;
  };

  // A key belongs to a component when one of its sections, read as a shell
  // wildcard, matches the key's first part or the whole key behind a "/".
  virtual bool key_in_component(const component_rec_t& comp, const std::string& key) const {
    // For the key "Proxy/Port" the prefix is "Proxy" and the rooted form "/Proxy/Port", so the
    // sections "Proxy" and "/Proxy/P*" both match. A key without a slash has an empty prefix and
    // is in practice matched by its rooted form.
    const std::string::size_type slash = key.find('/');
    const std::string prefix = slash == std::string::npos ? std::string() : key.substr(0, slash);
    const std::string rooted = "/" + key;
    for (const ci_string& section : comp.sections) {
      const std::string wildcard = to_std(section);
      if (wildcard_match(prefix, wildcard) || wildcard_match(rooted, wildcard)) return true;
    }
    return false;
  }

  // Throws on an unknown id. The reference returned is valid only until the next configure clears
  // the table.
  const app_rec_t& find_app(d_uint32_t id) const {
    const auto it = apps_.find(id);
    if (it == apps_.end())
      throw std::runtime_error("Application id not found: " + std::to_string(id));
    return it->second;
  }

  const component_rec_t& find_component(const app_rec_t& app, const ci_string& name) const {
    const auto it = app.components.find(name);
    if (it == app.components.end())
      throw std::runtime_error("no such component: " + to_std(name));
    return it->second;
  }

  static std::string join_names(const app_rec_t& app) {
    std::string out;
    bool first = true;
    // The set keeps the names sorted and unique: "Mail" and "Av" give "Av/Mail" whatever order
    // they were read in.
    for (const std::string& name : app.names) {
      if (!first) out += "/";
      first = false;
      out += name;
    }
    return out;
  }

  void add_component(const std::string& app_name, d_uint32_t id,
                     const std::vector<std::string>& files, const std::string& component,
                     const std::vector<std::string>& sections) {
    app_rec_t& app = apps_[id];
    app.names.insert(app_name);
    const ci_string name = to_ci(component);
    // This check has to precede the operator[] below, which would return the existing record and
    // silently merge the two definitions.
    const auto known = app.components.find(name);
    if (known != app.components.end())
      throw std::runtime_error("Component \"" + shown_value(component, shown_name_bytes) +
                               "\" is duplicate in application " + std::to_string(id) + " (first defined in " +
                               shown_path(known->second.source) + ")");
    component_rec_t& comp = app.components[name];
    comp.source = parsing_;
    for (const std::string& file : files)
      if (!file.empty()) comp.files.insert(file);
    for (const std::string& section : sections) comp.sections.insert(to_ci(section));
    // Each added component overwrites the stamp, so it ends up with the time of the last file read
    // that defines one for this application.
    app.stamp = timestamp_t(0, file_time_).str17();
  }

  // Sections written as "Name = pattern : pattern" become the plain section
  // Name, and every configuration file of the component gets the rules
  // pattern -> Name. Applications 49, 50 and 51 get two fixed rules instead.
  void build_file_rules(app_rec_t& app, bool special) {
    for (auto& entry : app.components) {
      component_rec_t& comp = entry.second;
      // The changes are collected here and applied after the loop, since erasing from
      // comp.sections while walking it would invalidate the iterator. With the sections "Log" and
      // "Proxy = a : b", the files get a -> Proxy and b -> Proxy, and the sections become "Log"
      // and "Proxy".
      std::set<ci_string> rule_names, rule_sections;
      std::string name;
      std::vector<std::string> patterns;
      for (const ci_string& section : comp.sections) {
        split_rule_section(to_std(section), name, patterns);
        for (const std::string& file : comp.files) {
          // The map is keyed by file alone, so components that share a file, even across
          // applications, add to one rule set. The entry is created even when the section brings
          // no pattern, which lets file_rules find the file.
          regex_map_t& rules = file_rules_[file];
          if (special) {
            rules["match"] = "_matches";
            rules["def"] = "_defs";
          } else {
            for (const std::string& pattern : patterns) rules[pattern] = name;
          }
        }
        if (!name.empty()) {
          rule_names.insert(to_ci(name));
          rule_sections.insert(section);
        }
      }
      for (const ci_string& section : rule_sections) comp.sections.erase(section);
      for (const ci_string& rule_name : rule_names) comp.sections.insert(rule_name);
    }
  }

  void dump_state() const {
    // Leaves early so that the text below is not built when it would not be logged.
    if (!root_log_enabled(LL_DEBUG2)) return;
    KERN_LOG(LL_DEBUG2, "[Metaconfig data] Reload finished, current state:");
    for (const auto& app : apps_) {
      KERN_LOG(LL_DEBUG2, "    Application \"%s\" (%d)", join_names(app.second).c_str(),
               static_cast<int>(app.first));
      KERN_LOG(LL_DEBUG2, "        Components");
      for (const auto& comp : app.second.components) {
        // The component name is cut to 23 characters for the log only.
        std::string line = to_std(comp.first.substr(0, 23));
        for (const ci_string& section : comp.second.sections) {
          line += ' ';
          line += to_std(section);
        }
        KERN_LOG(LL_DEBUG2, "            %s", line.c_str());
      }
    }
    KERN_LOG(LL_DEBUG2, "Config files with rules in braces:");
    for (const auto& file : file_rules_)
      KERN_LOG(LL_DEBUG2, "%s (%s)", file.first.c_str(), file.second.to_text().c_str());
  }

  std::string installed_list() const override {
    std::string text;
    // Each application adds its id, stamp, the word "local" and the quoted base directory, in
    // ascending id order and parted by spaces. The agent sends this text each time the link
    // connects.
    for (const auto& app : apps_) {
      if (!text.empty()) text += ' ';
      text += std::to_string(app.first);
      text += ' ';
      text += app.second.stamp;
      text += " local ";
      const std::string dir = paths::base_dir;
      quote_string(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), text);
    }
    return text;
  }

  // Where in the metaconfig reading stands, as a configuration error names
  // its place: "in <file> at line <n>: ".
  std::string place() const {
    return "in " + shown_path(parsing_) + " at line " + std::to_string(parser_->line()) + ": ";
  }

  // The parser's message, "[Metaconfig data] Parse error: <what>", with the
  // place after the tag, as the thrown error has it.
  void on_parse_error(const std::string& message) {
    static const std::string tag = "[Metaconfig data] ";
    // The tag is cut off because the log line below writes it again, ahead of the place. A message
    // without the tag is kept whole.
    const std::string text = message.compare(0, tag.size(), tag) == 0 ? message.substr(tag.size()) : message;
    KERN_LOG(LL_ERROR, "[Metaconfig data] %s%s", place().c_str(), text.c_str());
  }

  std::map<d_uint32_t, app_rec_t> apps_;
  // Derived from apps_ at the end of configure and keyed by configuration file path.
  std::map<std::string, regex_map_t> file_rules_;
  std::string dir_;
  std::string parsing_;  // the metaconfig file being read
  agent_t* agent_;
  std::string default_dir_;
  std::unique_ptr<amc_parser_t> parser_;
  // Modification time of the metaconfig file being read, the source of the application stamps.
  std::time_t file_time_;
};

}  // namespace

// The caller takes ownership of the new object; the agent puts it in an intrusive pointer.
// default_dir is used when the configuration names no single directory.
amc_data_t* create_amc_data(agent_t& agent, const std::string& default_dir) {
  return new amc_data_impl(agent, default_dir);
}
