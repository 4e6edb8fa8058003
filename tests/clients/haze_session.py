#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Drives telepathy-haze over a private D-Bus session as a Telepathy client
(Empathy, say, through Mission Control) would: checks that haze offers the
protocol with its parameters and icon name, requests a connection, connects
it, and checks the contact list with groups and aliases, presence with mood
texts both ways, a message each way and typing notices both ways, then
disconnects. The simulator (--control, its control socket) plays the Skype
client and its contacts.

Exit status 0 when every check held; the failure is printed otherwise.
"""

import argparse
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

import sim_control

PROTOCOL = "morvenhale-skype"
CM_NAME = "org.freedesktop.Telepathy.ConnectionManager.haze"
CM_PATH = "/org/freedesktop/Telepathy/ConnectionManager/haze"
TP = "org.freedesktop.Telepathy."
CONNECTION = TP + "Connection"
CONTACT_LIST = CONNECTION + ".Interface.ContactList"
CONTACT_GROUPS = CONNECTION + ".Interface.ContactGroups"
ALIASING = CONNECTION + ".Interface.Aliasing"
PRESENCE = CONNECTION + ".Interface.SimplePresence"
REQUESTS = CONNECTION + ".Interface.Requests"
CHANNEL = TP + "Channel"
TEXT = CHANNEL + ".Type.Text"
CHAT_STATE = CHANNEL + ".Interface.ChatState"
PROPERTIES = "org.freedesktop.DBus.Properties"
# Telepathy's enumerations.
STATUS_CONNECTED, STATUS_DISCONNECTED = 0, 2
CONTACT_LIST_SUCCESS = 3
PRESENCE_OFFLINE, PRESENCE_AVAILABLE, PRESENCE_AWAY = 1, 2, 3
HANDLE_CONTACT = 1
CHAT_STATE_COMPOSING = 4
# The account settings as haze shows them: their keys with '-' for '_'.
PARAMETERS = ["account", "skypeout-online", "skype-sync", "check-for-updates", "skype-autostart"]


class Failure(Exception):
    pass


def wait_for(what, condition, timeout):
    """Runs the GLib main loop (for D-Bus signals) while polling condition()
    until it returns something true; returns that."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while context.pending():
            context.iteration(False)
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Simulator(sim_control.Simulator):
    def __init__(self, path):
        super().__init__(path, Failure)

    def received(self, what, wanted, timeout):
        """Waits until the client received a command for which wanted(command) holds."""
        return wait_for("the client to receive " + what,
                        lambda: next((c for c in self.commands() if wanted(c)), None), timeout)


def check_protocol(bus, timeout):
    wait_for("haze on the session bus", lambda: bus.name_has_owner(CM_NAME), timeout)
    cm = dbus.Interface(bus.get_object(CM_NAME, CM_PATH), TP + "ConnectionManager")
    if PROTOCOL not in cm.ListProtocols():
        raise Failure("haze does not offer %s: %s" % (PROTOCOL, list(cm.ListProtocols())))
    parameters = cm.GetParameters(PROTOCOL)
    names = [str(name) for name, _flags, _signature, _default in parameters]
    if names != PARAMETERS:
        raise Failure("the parameters are %s, not %s" % (names, PARAMETERS))
    defaults = {str(name): default for name, _flags, _signature, default in parameters}
    if defaults["check-for-updates"] or not defaults["skype-sync"]:
        raise Failure("the parameters' defaults are %s" % defaults)
    protocols = dbus.Interface(bus.get_object(CM_NAME, CM_PATH), PROPERTIES).Get(
        TP + "ConnectionManager", "Protocols")
    icon = str(protocols[PROTOCOL][TP + "Protocol.Icon"])
    if icon != "im-" + PROTOCOL:
        raise Failure("haze names the protocol's icon %s" % icon)
    print("haze offers %s (icon %s) with the parameters %s" % (PROTOCOL, icon, ", ".join(names)))
    return cm


class Connection:
    def __init__(self, bus, cm, account, timeout):
        self.bus, self.timeout = bus, timeout
        self.statuses = []
        bus_name, self.path = cm.RequestConnection(PROTOCOL, {
            "account": account,
            # The simulator is the Skype client: nothing to start.
            "skype-autostart": False,
        })
        self.bus_name = str(bus_name)
        self.object = bus.get_object(self.bus_name, self.path)
        self.object.connect_to_signal("StatusChanged", lambda status, reason: self.statuses.append(int(status)),
                                      dbus_interface=CONNECTION)
        self.props = dbus.Interface(self.object, PROPERTIES)

    def iface(self, name):
        return dbus.Interface(self.object, name)

    def connect(self):
        self.iface(CONNECTION).Connect()
        wait_for("the connection to connect", lambda: STATUS_CONNECTED in self.statuses, self.timeout)
        print("connected")

    def handle(self, contact):
        return self.iface(CONNECTION).RequestHandles(HANDLE_CONTACT, [contact])[0]

    def contacts(self):
        """{contact id: (alias, groups, (presence type, status, message))}."""
        if self.props.Get(CONTACT_LIST, "ContactListState") != CONTACT_LIST_SUCCESS:
            return {}
        attributes = self.iface(CONTACT_LIST).GetContactListAttributes(
            [ALIASING, CONTACT_GROUPS, PRESENCE], False)
        listed = {}
        for contact in attributes.values():
            presence = contact.get(PRESENCE + "/presence", (0, "", ""))
            listed[str(contact[CONNECTION + "/contact-id"])] = (
                str(contact.get(ALIASING + "/alias", "")),
                sorted(str(group) for group in contact.get(CONTACT_GROUPS + "/groups", [])),
                (int(presence[0]), str(presence[1]), str(presence[2])))
        return listed

    def presence(self, contact):
        handle = self.handle(contact)
        kind, status, message = self.iface(PRESENCE).GetPresences([handle])[handle]
        return int(kind), str(status), str(message)

    def text_channel(self, contact):
        """The path of the Text channel with the contact, once there is one."""
        channels = self.props.Get(REQUESTS, "Channels")
        for path, properties in channels:
            if properties.get(CHANNEL + ".ChannelType") == TEXT and \
                    str(properties.get(CHANNEL + ".TargetID", "")) == contact:
                return path
        return None

    def disconnect(self):
        self.iface(CONNECTION).Disconnect()
        wait_for("the connection to end", lambda: STATUS_DISCONNECTED in self.statuses, self.timeout)
        print("disconnected")


def check_contact_list(conn, timeout):
    # The simulator's basic profile: alice and bob in "Friends", carol in
    # the plugin's default group; aliases from display or full names.
    expected = {
        "alice": ("Alice Liddell", ["Friends"], PRESENCE_AVAILABLE, "Down the rabbit hole"),
        "bob": ("Bobby", ["Friends"], PRESENCE_AWAY, ""),
        "carol": ("Carol Singer", ["Skype"], PRESENCE_OFFLINE, ""),
    }

    def as_expected():
        listed = conn.contacts()
        seen = {contact: (alias, groups, presence[0], presence[2])
                for contact, (alias, groups, presence) in listed.items()}
        return seen if seen == expected else None

    try:
        wait_for("the contact list with groups, aliases and presence", as_expected, timeout)
    except Failure:
        print("expected %s\nlisted   %s" % (expected, conn.contacts()), file=sys.stderr)
        raise
    for contact, (alias, groups, kind, message) in sorted(expected.items()):
        print("contact %s: alias %r, groups %s, presence %d %r" % (contact, alias, groups, kind, message))


def check_presence(conn, sim, timeout):
    # From Skype: a contact goes away with a new mood text.
    sim.console("mood alice Chasing the white rabbit")
    sim.console("presence alice away")
    wait_for("alice away with her new mood",
             lambda: (lambda p: p[0] == PRESENCE_AWAY and p[2] == "Chasing the white rabbit")(
                 conn.presence("alice")), timeout)
    print("alice's presence in haze: %s" % (conn.presence("alice"),))
    # To Skype: the user's own status and mood text.
    statuses = conn.props.Get(PRESENCE, "Statuses")
    away = next(str(name) for name, (kind, on_self, with_message) in statuses.items()
                if kind == PRESENCE_AWAY and on_self and with_message)
    conn.iface(PRESENCE).SetPresence(away, "Out to lunch")
    sim.received("the away status", lambda c: c.endswith("SET USERSTATUS AWAY"), timeout)
    sim.received("the mood text", lambda c: c.endswith("SET PROFILE MOOD_TEXT Out to lunch"), timeout)
    print("own presence %r with a mood text reached Skype" % away)


def check_conversation(conn, sim, timeout):
    # A message from Skype opens a text channel with it pending.
    sim.console("say alice Hello from <Skype> & co")
    channel_path = wait_for("a text channel with alice", lambda: conn.text_channel("alice"), timeout)
    channel = conn.bus.get_object(conn.bus_name, channel_path)
    text = dbus.Interface(channel, TEXT)

    def pending():
        return [str(message[5]) for message in text.ListPendingMessages(False)]

    wait_for("alice's message", lambda: "Hello from <Skype> & co" in pending(), timeout)
    print("message from Skype: %r" % pending())
    states = []
    channel.connect_to_signal("ChatStateChanged", lambda contact, state: states.append(int(state)),
                              dbus_interface=CHAT_STATE)
    # Typing from Skype.
    sim.console("type alice")
    wait_for("alice typing", lambda: CHAT_STATE_COMPOSING in states, timeout)
    print("alice's typing reached haze")
    # A message to Skype.
    text.Send(0, "Hello from Telepathy")
    sim.received("the message", lambda c: c.startswith("CHATMESSAGE ") and c.endswith(" Hello from Telepathy"),
                 timeout)
    print("message to Skype arrived")
    # Typing to Skype, over the typing channel.
    dbus.Interface(channel, CHAT_STATE).SetChatState(CHAT_STATE_COMPOSING)
    sim.received("the typing datagram",
                 lambda c: c.startswith("ALTER APPLICATION libpurple_typing DATAGRAM alice:"), timeout)
    print("typing reached Skype")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--control", required=True, help="the simulator's control socket")
    parser.add_argument("--account", default="testuser")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    sim = Simulator(args.control)
    try:
        cm = check_protocol(bus, args.timeout)
        conn = Connection(bus, cm, args.account, args.timeout)
        conn.connect()
        check_contact_list(conn, args.timeout)
        check_presence(conn, sim, args.timeout)
        check_conversation(conn, sim, args.timeout)
        conn.disconnect()
        sim.received("the offline status", lambda c: c.endswith("SET USERSTATUS OFFLINE"), args.timeout)
        print("the logout set Skype offline")
    except (Failure, dbus.exceptions.DBusException) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
