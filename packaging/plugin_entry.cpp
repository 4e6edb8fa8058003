// SPDX-License-Identifier: GPL-2.0-or-later
// The shared object libskype.so: nothing here but a reference that keeps the
// entry point of the plugin library in the link. The entry point itself lives
// in plugin/libskype.cpp.
