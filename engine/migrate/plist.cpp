// The property list of the earlier product's LaunchAgent: the folder it ran in.
#include "common/plist/plist.h"

#include <string>
#include <string_view>

#include "engine/migrate/migrate.h"

namespace quillon::migrate {

std::string PlistProject(std::string_view xml) { return plist::StringAfterKey(xml, "WorkingDirectory"); }

}  // namespace quillon::migrate
