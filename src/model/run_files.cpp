// The run's file names (see run_files.h): pure string work.
#include "model/run_files.h"

namespace bhs {

std::string numbered_file_name(const NumberedFileName& file, const std::array<char, 2>& number) {
  std::string name(file.prefix);
  name += number[0];
  name += number[1];
  name += file.suffix;
  return name;
}

bool is_run_file_name(std::string base) {
  // A temporary name ".NAME.part" stands for NAME: writing it would be renamed
  // over NAME or removed as an abandoned temporary file.
  constexpr std::string_view part = ".part";
  if (base.size() > 1 + part.size() && base[0] == '.' && base.ends_with(part)) {
    base = base.substr(1, base.size() - 1 - part.size());
  }
  const auto numbered = [&base](const NumberedFileName& file) {
    if (base.size() != file.prefix.size() + 2 + file.suffix.size()) return false;
    if (!base.starts_with(file.prefix) || !base.ends_with(file.suffix)) return false;
    const char tens = base[file.prefix.size()], units = base[file.prefix.size() + 1];
    return (tens == ' ' || (tens >= '0' && tens <= '9')) && units >= '0' && units <= '9';
  };
  bool run_name = false;
  for (const std::string_view fixed : fixed_run_file_names) run_name = run_name || base == fixed;
  for (const NumberedFileName& file : numbered_result_files) run_name = run_name || numbered(file);
  return run_name;
}

std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '"';
  text += name;
  text += '"';
  return text;
}

std::string temporary_name_for(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, base_start) + "." + name.substr(base_start) + ".part";
}

}  // namespace bhs
