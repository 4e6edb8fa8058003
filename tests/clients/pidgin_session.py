#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Drives a running Pidgin over its D-Bus interface and the simulator over its
control socket, and checks what Pidgin shows and saves.

Steps: the Skype account connects; Pidgin's saved buddy list (blist.xml)
holds the profile's contacts in their groups; screenshots of the buddy list
and of a buddy's information window are kept; a contact's presence change reaches Pidgin and the user's own status
change reaches Skype; with --conversations, a message each way and a group
chat message (with screenshots of both windows), then a refused message, a
missed call and a file offer in a conversation (with a screenshot), and
Tools > Room List, which lists the recent and bookmarked chats (screenshot)
and joins the one chosen there, titled, which keeps its title once left;
finally the account logs out. Pidgin must answer after every step.

With --menus (and the probe plugin pidgin_menu_probe.c loaded), the steps
after the buddy list are the menus instead: the account's menu under
Accounts and a buddy's context menu show the plugin's entries, as
libpurple hands them to Pidgin, and choosing one from each sends its command
to Skype; screenshots of both open menus are kept.

Exit status 0 when every step passed, 1 otherwise.
"""

import argparse
import configparser
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import dbus

import sim_control

PROTOCOL_ID = "prpl-morvenhale-skype"
STATUS_OFFLINE, STATUS_AVAILABLE, STATUS_AWAY = 1, 2, 5
# PurpleConversationType
CONV_IM, CONV_CHAT = 1, 2
SIGN_ON_EMBLEM_SECONDS = 12
# As account/menus.cpp labels them, untranslated.
ACCOUNT_ACTIONS = ["Hide Skype", "Show Skype", "Check for Skype updates...",
                   "Search for buddies...", "Check Skype balance...", "Call...", "Open Skype Options..."]
BUDDY_ENTRIES = ["_Send File", "Call...", "Initiate _Chat"]


class Failure(Exception):
    pass


def wait_for(what, condition, timeout):
    """Polls condition() until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.1)


class Simulator(sim_control.Simulator):
    def __init__(self, path):
        super().__init__(path, Failure)


class Pidgin:
    """libpurple's D-Bus interface in the running Pidgin."""

    def __init__(self, timeout):
        def connect():
            try:
                bus = dbus.SessionBus()
                obj = bus.get_object("im.pidgin.purple.PurpleService", "/im/pidgin/purple/PurpleObject")
                purple = dbus.Interface(obj, "im.pidgin.purple.PurpleInterface")
                purple.PurpleAccountsGetAll()
                return purple
            except dbus.exceptions.DBusException:
                return None

        self.purple = wait_for("Pidgin on D-Bus", connect, timeout)

    def alive(self):
        try:
            self.purple.PurpleAccountsGetAll()
            return True
        except dbus.exceptions.DBusException:
            return False

    def __getattr__(self, name):
        return getattr(self.purple, name)


def expected_groups(profile_path):
    """{contact: group} as the plugin files the profile's contacts."""
    profile = configparser.ConfigParser(interpolation=None, strict=False)
    profile.optionxform = str
    profile.read(profile_path)
    contacts = {}
    for section in profile.sections():
        if section.startswith("user:") and profile[section].get("BUDDYSTATUS", "3") == "3":
            name = section[len("user:"):]
            contacts[name] = "SkypeOut" if name.startswith("+") else "Skype"
    for section in profile.sections():
        if section.startswith("group:"):
            group = profile[section]
            for name in filter(None, (n.strip() for n in group.get("USERS", "").split(","))):
                if name in contacts:
                    contacts[name] = group["DISPLAYNAME"]
    return contacts


def chat_friendly_name(profile_path, chat_name):
    """A profile chat's friendly name as the client gives it: FRIENDLYNAME,
    else its TOPIC."""
    profile = configparser.ConfigParser(interpolation=None, strict=False)
    profile.optionxform = str
    profile.read(profile_path)
    chat = profile["chat:" + chat_name]
    return chat.get("FRIENDLYNAME") or chat.get("TOPIC", "")


def saved_groups(blist_path):
    """{buddy: group} from Pidgin's blist.xml, or None while it is missing or half written."""
    try:
        root = ElementTree.parse(blist_path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    saved = {}
    for group in root.iter("group"):
        for buddy in group.iter("buddy"):
            if buddy.get("proto") == PROTOCOL_ID:
                saved[buddy.findtext("name")] = group.get("name")
    return saved


def window_id(name, timeout):
    def find():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None

    return wait_for("a window named " + name, find, timeout)


def screenshot(name, path, timeout, size=None):
    """Raises the window (resized to `size`, width and height, if given) and
    saves it as a small PNG once GTK has drawn it: when two captures in a row
    are alike."""
    window = window_id(name, timeout)
    if size is not None:
        xdotool("windowsize", "--sync", window, str(size[0]), str(size[1]))
    xdotool("windowmove", "--sync", window, "0", "0", "windowraise", window)

    def capture():
        return subprocess.run(["import", "-window", window, "-strip", "-colors", "128", "PNG8:-"],
                              capture_output=True, check=True).stdout

    previous = [capture()]

    def drawn():
        image = capture()
        alike = image == previous[0]
        previous[0] = image
        return image if alike else None

    image = wait_for("the window %s to be drawn" % name, drawn, timeout)
    with open(path, "wb") as picture:
        picture.write(image)
    print("screenshot of %r: %s" % (name, path))


class MenuProbe:
    """The probe plugin in Pidgin: one request file, one reply file, in Pidgin's configuration folder."""

    def __init__(self, config):
        self.request_path = os.path.join(config, "menu-probe.request")
        self.reply_path = os.path.join(config, "menu-probe.reply")

    def request(self, line, timeout):
        if os.path.exists(self.reply_path):
            os.unlink(self.reply_path)
        partial = self.request_path + ".partial"
        with open(partial, "w") as request:
            request.write(line + "\n")
        os.rename(partial, self.request_path)
        wait_for("the menu probe to answer " + line, lambda: os.path.exists(self.reply_path), timeout)
        with open(self.reply_path) as reply:
            lines = reply.read().splitlines()
        os.unlink(self.reply_path)
        if lines[-1:] != ["OK"]:
            raise Failure("the menu probe refused %r: %s" % (line, " ".join(lines)))
        return lines[:-1]

    def open_menus(self, timeout):
        """Every open GTK menu: a list of entries, None for a separator."""
        menus = []
        for line in self.request("menus", timeout):
            fields = line.split("\t")
            if fields[0] == "menu":
                menus.append([])
            elif fields[0] == "separator":
                menus[-1].append(None)
            else:
                sensitive, submenu, selected, x, y, width, height = map(int, fields[2:])
                menus[-1].append({"label": fields[1], "sensitive": sensitive, "submenu": submenu,
                                  "selected": selected, "x": x, "y": y, "width": width, "height": height})
        return menus


def labels(menu):
    return [entry["label"] for entry in menu if entry]


def holds_run(menu, run):
    """True when the menu shows the labels of run one after another, in that order."""
    shown = labels(menu)
    return any(shown[i:i + len(run)] == run for i in range(len(shown) - len(run) + 1))


def xdotool(*words):
    subprocess.run(["xdotool"] + list(words), check=True)


def wait_for_menu(probe, what, holds, timeout):
    """The open menu for which holds(menu) is true."""
    return wait_for(what, lambda: next((m for m in probe.open_menus(timeout) if holds(m)), None), timeout)


def select_with_keys(probe, holds, label, timeout):
    """Moves the selection of the open menu for which holds(menu) is true to
    the entry label with the Down key, one press at a time."""
    def selected():
        menu = wait_for_menu(probe, "the menu with " + label, holds, timeout)
        return len(menu), next((entry["label"] for entry in menu if entry and entry["selected"]), None)

    entries, current = selected()
    for _ in range(2 * entries):  # Down wraps around at the end
        if current == label:
            return
        xdotool("key", "Down")
        before = current
        current = wait_for("the selection to move from %r" % before,
                           lambda: (lambda now: now if now != before else None)(selected()[1]), timeout)
    raise Failure("the Down key never reached %r" % label)


def menu_screenshot(probe, path, timeout):
    """The screen with its open menus, cropped to the windows on it."""
    probe.open_menus(timeout)  # answered once Pidgin has drawn them
    subprocess.run(["import", "-window", "root", "-trim", "+repage", "-strip", "-colors", "128",
                    "PNG8:" + path], check=True)
    print("screenshot of the open menus: %s" % path)


def sent_after_clear(sim, commands, timeout):
    """Waits until Skype has received every command since the last CLEARLOG."""
    wait_for(" and ".join(commands) + " at Skype",
             lambda: all(any(line.endswith(command) for line in sim.commands()) for command in commands),
             timeout)


def check_recorded_menus(probe, args):
    """What libpurple hands Pidgin for the two menus."""
    actions = probe.request("actions " + args.account, args.timeout)
    if actions != ACCOUNT_ACTIONS:
        raise Failure("the account actions are %s, not %s" % (actions, ACCOUNT_ACTIONS))
    entries = probe.request("node-menu %s mum" % args.account, args.timeout)
    if entries != BUDDY_ENTRIES:
        raise Failure("mum's menu entries are %s, not %s" % (entries, BUDDY_ENTRIES))
    print("libpurple gives Pidgin %d account actions and %d buddy menu entries" % (len(actions), len(entries)))


def raise_buddy_list(args):
    """The buddy list above the conversation that mum's offline message opened."""
    window = window_id("Buddy List", args.timeout)
    xdotool("windowraise", window, "windowfocus", "--sync", window)


def check_account_menu(probe, sim, args):
    """Accounts > the Skype account shows the actions; Hide Skype reaches Skype."""
    raise_buddy_list(args)
    xdotool("key", "alt+a")

    def skype_entry(menu):
        """The Accounts menu's entry for the Skype account, e.g. "demo.user (Skype)"."""
        return next((e["label"] for e in menu if e and e["submenu"] and e["label"].startswith(args.account + " ")),
                    None)

    is_accounts_menu = lambda m: skype_entry(m) is not None
    account_entry = skype_entry(wait_for_menu(probe, "the Accounts menu", is_accounts_menu, args.timeout))
    select_with_keys(probe, is_accounts_menu, account_entry, args.timeout)
    xdotool("key", "Right")
    is_account_menu = lambda m: "Hide Skype" in labels(m)
    account_menu = wait_for_menu(probe, "the menu of " + account_entry, is_account_menu, args.timeout)
    if not holds_run(account_menu, ACCOUNT_ACTIONS):
        raise Failure("the menu of %s shows %s, not the actions %s" % (account_entry, labels(account_menu),
                                                                       ACCOUNT_ACTIONS))
    if args.screenshots:
        menu_screenshot(probe, os.path.join(args.screenshots, "pidgin-account-menu.png"), args.timeout)
    sim.request("CLEARLOG")
    select_with_keys(probe, is_account_menu, "Hide Skype", args.timeout)
    xdotool("key", "Return")
    wait_for("the menus to close", lambda: not probe.open_menus(args.timeout), args.timeout)
    sent_after_clear(sim, ["SET SILENT_MODE ON", "MINIMIZE"], args.timeout)
    print("Accounts > %s shows the actions; Hide Skype reached Skype" % account_entry)


def check_buddy_menu(probe, sim, args):
    """A right click on mum shows the buddy menu; Call... calls her."""
    raise_buddy_list(args)
    x, y = probe.request("row %s mum" % args.account, args.timeout)[0].split()
    xdotool("mousemove", "--sync", x, y, "click", "3")
    is_buddy_menu = lambda m: "Initiate _Chat" in labels(m)
    menu = wait_for_menu(probe, "mum's context menu", is_buddy_menu, args.timeout)
    if not holds_run(menu, BUDDY_ENTRIES):
        raise Failure("mum's context menu shows %s, not the entries %s" % (labels(menu), BUDDY_ENTRIES))
    if args.screenshots:
        menu_screenshot(probe, os.path.join(args.screenshots, "pidgin-buddy-menu.png"), args.timeout)
    sim.request("CLEARLOG")
    select_with_keys(probe, is_buddy_menu, "Call...", args.timeout)
    xdotool("key", "Return")
    wait_for("the menu to close", lambda: not probe.open_menus(args.timeout), args.timeout)
    sent_after_clear(sim, ["CALL mum"], args.timeout)
    print("mum's context menu shows the entries; Call... reached Skype")


def check_menus(sim, args):
    probe = MenuProbe(args.config)
    check_recorded_menus(probe, args)
    check_account_menu(probe, sim, args)
    check_buddy_menu(probe, sim, args)


def find_im(pidgin, account, who):
    for conv in pidgin.PurpleGetIms():
        if pidgin.PurpleConversationGetAccount(conv) == account and pidgin.PurpleConversationGetName(conv) == who:
            return conv
    return 0


def history(pidgin, conv):
    return [str(pidgin.PurpleConversationMessageGetMessage(m))
            for m in pidgin.PurpleConversationGetMessageHistory(conv)]


def check_conversations(pidgin, sim, account, args):
    sim.console("say mum Hello from Skype")
    im = wait_for("the message from mum in Pidgin",
                  lambda: (lambda c: c if c and any("Hello from Skype" in m for m in history(pidgin, c)) else 0)(
                      find_im(pidgin, account, "mum")), args.timeout)
    pidgin.PurpleConvImSend(pidgin.PurpleConvIm(im), "Hello from Pidgin")

    def sent():
        for line in sim.request("CHATS"):
            if "Hello from Pidgin" in line:
                return True
        return False

    wait_for("the message from Pidgin in Skype", sent, args.timeout)
    print("a message each way with mum")
    if args.screenshots:
        screenshot(re.escape(str(pidgin.PurpleConversationGetTitle(im))), os.path.join(args.screenshots, "pidgin-conversation.png"), args.timeout)

    sim.console("chat 2 striker9 Training moved to 8pm, bring the new balls")

    def chat_with_message():
        for chat in pidgin.PurpleGetChats():
            if any("Training moved to 8pm" in m for m in history(pidgin, chat)):
                return chat
        return 0

    chat = wait_for("the group chat message in Pidgin", chat_with_message, args.timeout)
    print("a group chat message")
    # The window is titled by the chat's friendly name, which Skype makes of
    # its topic, not by its Skype chat name.
    title = str(pidgin.PurpleConversationGetTitle(chat))
    wanted = chat_friendly_name(args.profile, str(pidgin.PurpleConversationGetName(chat)))
    if title != wanted:
        raise RuntimeError("the group chat's window is titled %r, not %r" % (title, wanted))
    # The screenshot finds the window by that title.
    if args.screenshots:
        screenshot(re.escape(title), os.path.join(args.screenshots, "pidgin-group-chat.png"), args.timeout)
    else:
        window_id(re.escape(title), args.timeout)
    print("the group chat's window is titled %r" % title)
    check_notices(pidgin, sim, account, args)


def check_notices(pidgin, sim, account, args):
    """What Skype refuses, a missed call and a file offered stand in the
    conversation as Pidgin's error and system lines, the contact named by
    alias."""
    sim.request("RULE ERROR CHATMESSAGE * Are you there?")
    im = pidgin.PurpleConversationNew(CONV_IM, account, "dad")
    pidgin.PurpleConvImSend(pidgin.PurpleConvIm(im), "Are you there?")
    sim.console("ring dad")
    wait_for("the call question", lambda: any(line.endswith("GET CALL 1 PARTNER_HANDLE") for line in sim.commands()),
             args.timeout)
    sim.console("callstatus 1 MISSED")
    sim.console("sendfile dad 48213 holiday.jpg")
    wanted = ["Message not sent: &quot;Are you there?&quot;", "Missed call from Dad",
              "Dad wants to send you holiday.jpg"]
    wait_for("the notices in dad's conversation",
             lambda: all(any(w in m for m in history(pidgin, im)) for w in wanted), args.timeout)
    sim.request("RULE CLEAR")
    print("a refused message, a missed call and a file offer stand in dad's conversation")
    if args.screenshots:
        screenshot(re.escape(str(pidgin.PurpleConversationGetTitle(im))),
                   os.path.join(args.screenshots, "pidgin-notices.png"), args.timeout)


def recent_and_bookmarked_chats(profile_path):
    """The profile's group chats that Pidgin's room list shows, in its order:
    those the user is in or wrote in, then the bookmarked ones; no dialogs."""
    profile = configparser.ConfigParser(interpolation=None, strict=False)
    profile.optionxform = str
    profile.read(profile_path)
    me = profile["profile"]["handle"]
    wrote = {profile[s].get("CHATNAME") for s in profile.sections()
             if s.startswith("message:") and profile[s].get("FROM_HANDLE") == me}
    chats = [s[len("chat:"):] for s in profile.sections() if s.startswith("chat:")]
    members = {name: profile["chat:" + name].get("MEMBERS", "").replace(",", " ").split() for name in chats}
    group = [name for name in chats if not (me in members[name] and len(members[name]) == 2)]
    recent = [name for name in group if me in members[name] or name in wrote]
    bookmarked = [name for name in group if profile["chat:" + name].get("BOOKMARKED") == "TRUE"]
    return recent + [name for name in bookmarked if name not in recent]


def check_room_list(pidgin, sim, account, args):
    """Tools > Room List lists the recent and bookmarked chats with their
    titles; the one chosen there opens, titled, and keeps its title when left."""
    listed = recent_and_bookmarked_chats(args.profile)
    sim.request("CLEARLOG")
    pidgin.PurpleRoomlistShowWithAccount(account)
    wait_for("the room list's questions at Skype",
             lambda: all(any(line.endswith("GET CHAT %s FRIENDLYNAME" % name) for line in sim.commands())
                         for name in listed), args.timeout)
    window = window_id("Room List", args.timeout)
    if args.screenshots:
        screenshot("Room List", os.path.join(args.screenshots, "pidgin-room-list.png"), args.timeout,
                   size=(760, 240))
    print("the room list shows %s" % ", ".join(chat_friendly_name(args.profile, name) for name in listed))
    # The last one listed, found by its name with the list's type-ahead
    # search, joined with Return.
    chosen = listed[-1]
    xdotool("windowraise", window, "windowfocus", "--sync", window)
    x, y, width, height = window_geometry(window)
    xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", "1")
    xdotool("type", "--delay", "50", chosen[:8])
    xdotool("key", "Return")
    title = chat_friendly_name(args.profile, chosen)

    def joined():
        for conv in pidgin.PurpleGetChats():
            if pidgin.PurpleConversationGetName(conv) == chosen:
                return conv
        return 0

    conv = wait_for("the chosen chat to open", joined, args.timeout)
    wait_for("the join at Skype", lambda: any(line.endswith("ALTER CHAT %s JOIN" % chosen) for line in sim.commands()),
             args.timeout)
    if str(pidgin.PurpleConversationGetTitle(conv)) != title:
        raise Failure("the chat joined from the room list is titled %r, not %r"
                      % (str(pidgin.PurpleConversationGetTitle(conv)), title))
    window_id(re.escape(title), args.timeout)
    print("the chat chosen there opens titled %r" % title)
    # /leave typed in its window: the user is out, the title stays.
    chat_window = window_id(re.escape(title), args.timeout)
    xdotool("windowraise", chat_window, "windowfocus", "--sync", chat_window)
    xdotool("type", "--delay", "20", "/leave")
    xdotool("key", "Return")
    wait_for("the chat to be left", lambda: pidgin.PurpleConvChatHasLeft(pidgin.PurpleConvChat(conv)), args.timeout)
    left_title = str(pidgin.PurpleConversationGetTitle(conv))
    if left_title != title:
        raise Failure("the chat left is titled %r, not %r" % (left_title, title))
    # Pidgin shows a chat left by its title in brackets.
    window_id("^" + re.escape("(%s)" % title) + "$", args.timeout)
    print("left with /leave, it is still titled %r" % title)


def window_geometry(window):
    """x, y, width and height of a window on the screen."""
    shown = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                           check=True).stdout
    values = dict(line.split("=", 1) for line in shown.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def run(args):
    sim = Simulator(args.control)
    pidgin = Pidgin(args.timeout)
    account = wait_for("the Skype account", lambda: pidgin.PurpleAccountsFind(args.account, PROTOCOL_ID),
                       args.timeout)
    wait_for("the account to connect", lambda: pidgin.PurpleAccountIsConnected(account), args.timeout)
    connected_at = time.monotonic()
    print("connected")

    expected = expected_groups(args.profile)
    blist = os.path.join(args.config, "blist.xml")

    def saved_all():
        saved = saved_groups(blist)
        return saved is not None and all(saved.get(name) == group for name, group in expected.items())

    try:
        wait_for("blist.xml to hold every contact in its group", saved_all, args.timeout)
    except Failure:
        print("expected %s\nsaved    %s" % (expected, saved_groups(blist)), file=sys.stderr)
        raise
    print("blist.xml holds %d contacts in %d groups" % (len(expected), len(set(expected.values()))))

    mum = pidgin.PurpleFindBuddy(account, "mum")
    if not mum:
        raise Failure("Pidgin has no buddy mum")
    if args.menus:
        check_menus(sim, args)
        log_out(pidgin, sim, account, args)
        return

    sim.console("presence mum AWAY")
    wait_for("mum to be away in Pidgin",
             lambda: pidgin.PurplePresenceIsStatusPrimitiveActive(pidgin.PurpleBuddyGetPresence(mum), STATUS_AWAY),
             args.timeout)
    if args.screenshots:
        # Pidgin marks buddies that just signed on for a while; the picture
        # shows their status icons instead.
        time.sleep(max(0.0, SIGN_ON_EMBLEM_SECONDS - (time.monotonic() - connected_at)))
        screenshot("Buddy List", os.path.join(args.screenshots, "pidgin-buddy-list.png"), args.timeout)
        # The information window, as the buddy menu's "Get Info" opens it.
        pidgin.ServGetInfo(pidgin.PurpleAccountGetConnection(account), "mum")
        screenshot("Buddy Information", os.path.join(args.screenshots, "pidgin-buddy-info.png"),
                   args.timeout, size=(340, 640))
    away = pidgin.PurpleSavedstatusNew("", STATUS_AWAY)
    pidgin.PurpleSavedstatusActivate(away)
    wait_for("SET USERSTATUS AWAY at Skype",
             lambda: any(line.endswith("SET USERSTATUS AWAY") for line in sim.commands()), args.timeout)
    print("presence both ways")

    if args.conversations:
        check_conversations(pidgin, sim, account, args)
        check_room_list(pidgin, sim, account, args)
    else:
        print("SKIPPED: messages and group chats (this plugin build has no conversations yet)")
    log_out(pidgin, sim, account, args)


def log_out(pidgin, sim, account, args):
    sim.request("CLEARLOG")
    pidgin.PurpleAccountDisconnect(account)
    wait_for("the account to log out", lambda: not pidgin.PurpleAccountIsConnected(account), args.timeout)
    # The plugin's last word as it closes its channel.
    sent_after_clear(sim, ["SET SILENT_MODE OFF"], args.timeout)
    if not pidgin.alive():
        raise Failure("Pidgin stopped answering after the logout")
    print("logged out; Pidgin still running")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--config", required=True, help="Pidgin's configuration folder (-c)")
    parser.add_argument("--control", required=True, help="the simulator's control socket")
    parser.add_argument("--profile", required=True, help="the simulator's profile")
    parser.add_argument("--account", required=True)
    parser.add_argument("--screenshots", help="folder for the PNG screenshots")
    parser.add_argument("--conversations", action="store_true")
    parser.add_argument("--menus", action="store_true", help="check the menus (needs the menu probe plugin)")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    try:
        run(args)
    except (Failure, dbus.exceptions.DBusException, subprocess.CalledProcessError) as error:
        print("FAILED: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
