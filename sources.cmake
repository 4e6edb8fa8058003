# SPDX-License-Identifier: GPL-2.0-or-later
# The folders that hold the plugin's sources: the build compiles every .cpp
# in them, and the translation template is written from them. A new folder
# is named here once.
set(SKYPE_SOURCE_FOLDERS channel contacts conversations calls transfers account plugin)
