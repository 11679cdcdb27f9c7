// Option parsing in the classic flag style: -name value, -name=value, --name value.
#include "service/command_line.h"

#include "log_utils.h"

// Lists only bind, config and port, each with its value type and a tab-indented description line,
// the options this parser accepts.
std::string UsageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -bind string\n"
         "    \tBind IP\n"
         "  -config string\n"
         "    \tConfig JSON\n"
         "  -port string\n"
         "    \tListen Port\n";
}

namespace {

// Maps an option name to the field it sets. Names match exactly, so "-Bind" is not defined. Any
// other name gives nullptr, which the parser reports as not defined.
std::string* OptionTarget(CommandLine& cl, const std::string& name) {
  if (name == "bind") return &cl.bind;
  if (name == "port") return &cl.port;
  if (name == "config") return &cl.config;
  return nullptr;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    // A lone "-" is shorter than two characters, so the check above has already stopped there and
    // it becomes the command.
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v": after its dashes, a name may start with neither a dash nor
    // '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + arg + "\n";
      return ParseOutcome::Error;
    }
    std::string value;
    bool hasValue = false;
    // "-port=9000" splits into name "port" and value "9000". "-port=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help returns Error with an empty message, so a caller can tell it from a real failure.
    if (name == "h" || name == "help") {
      message.clear();
      return ParseOutcome::Error;
    }
    std::string* target = OptionTarget(out, name);
    if (target == nullptr) {
      message = "flag provided but not defined: -" + name + "\n";
      return ParseOutcome::Error;
    }
    // Without '=', the next argument is the value even when it starts with a dash: "-bind -port"
    // sets bind to "-port".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name + "\n";
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    *target = value;
  }
  // Only the first argument after the options becomes the command; later ones are ignored. A
  // repeated option keeps its last value.
  if (i < args.size()) out.command = args[i];
  return ParseOutcome::Ok;
}
