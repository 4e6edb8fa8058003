#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Drives a private bitlbee over IRC: adds and enables a Skype account and
waits until the expected contacts show in "blist all". With --control (the
simulator's control socket) it then either changes a contact's mood, which
WHOIS must show, and deletes a contact, who must leave the channel
(--scenario contacts), or holds conversations: a private one both ways,
typing notices both ways, a message missed while offline after its author
joined its channel and the user's own answer to it from another device, a
group chat as a channel named by its title and a chat joined with "chat add"
and /join, and one chosen from "chat list" (--scenario conversations), or answers
calls, tells of files and shows a buddy's information (--scenario tools), or rings the user, whose call question must
reach IRC with no further line from the IRC side (--scenario ring), or
has Skype refuse, or leave unanswered, a private message, chat messages and
chat commands, each of which must be told on IRC (--scenario refusals), or
offers files bitlbee cannot host, which must be told of while bitlbee lives
on (--scenario strangers), or quits the simulator and starts it again, and
bitlbee must reconnect (--scenario return), or logs out and in twice, after
which libpurple's saved list must hold each friend once (--scenario
relogins, with --blist), or sends messages that Skype refuses or confirms
late, which the IRC user must hear of (--scenario lifecycle).

Exit status 0 when every expected contact is listed, 1 otherwise; the IRC
transcript is printed on failure.
"""

import argparse
import collections
import re
import os
import socket
import subprocess
import sys
import time
from xml.etree import ElementTree

import sim_control

BLIST_END = re.compile(r"^\d+ buddies \(")
IRC_FORMATTING = re.compile("[\x02\x03\x0f\x16\x1d\x1f]")


class Irc:
    def __init__(self, port, deadline):
        self.deadline = deadline
        self.buffer = b""
        self.transcript = []
        self.port = port
        self.sock = None
        self.inetd = None
        self.process = None

    def close(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(5)

    def connect(self):
        """Connects, waiting while bitlbee is still starting."""
        if self.inetd:
            # One bitlbee process on our end of a socket pair, as inetd runs it.
            self.sock, theirs = socket.socketpair()
            command, log, env = self.inetd
            self.process = subprocess.Popen(command, stdin=theirs, stdout=theirs,
                                            stderr=open(log, "w"), env=env)
            theirs.close()
            return
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                return
            except OSError:
                if time.monotonic() >= self.deadline:
                    raise
                time.sleep(0.05)

    def note(self, line):
        """Keeps a line of the transcript with its time of day, to set beside
        the simulator's log."""
        now = time.time()
        stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
        self.transcript.append(stamp + " " + line)

    def send(self, line):
        self.note(">> " + line)
        self.sock.sendall((line + "\r\n").encode())

    def say(self, text):
        self.send("PRIVMSG &bitlbee :" + text)

    def lines(self):
        """Incoming lines until the deadline; answers server pings."""
        while time.monotonic() < self.deadline:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                line = raw.rstrip(b"\r").decode("utf-8", "replace")
                self.note("<< " + line)
                if line.startswith("PING "):
                    self.send("PONG " + line[5:])
                    continue
                yield line
            self.sock.settimeout(max(0.05, min(1.0, self.deadline - time.monotonic())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("bitlbee closed the connection")
            self.buffer += data

    def root_says(self):
        """Texts that bitlbee's root user writes to us or to &bitlbee, without
        IRC's bold and other formatting codes."""
        for line in self.lines():
            match = re.match(r"^:root!\S+ (?:PRIVMSG|NOTICE) \S+ :(.*)$", line)
            if match:
                yield IRC_FORMATTING.sub("", match.group(1))

    def wait_for(self, wanted, failure=None):
        for text in self.root_says():
            if wanted in text:
                return text
            if failure is not None and re.search(failure, text):
                raise RuntimeError("bitlbee said: " + text)
        raise TimeoutError("no '%s' from bitlbee" % wanted)


def listed_handles(irc):
    """Runs "blist all" once and returns the words of its rows."""
    irc.say("blist all")
    words = set()
    for text in irc.root_says():
        if BLIST_END.match(text):
            return words
        words.update(text.split())
    raise TimeoutError("no end of the buddy list")


def wait_until_listed(irc, expected):
    """Asks for the buddy list until every one of `expected` is in it."""
    missing = set(expected)
    while missing:
        missing -= listed_handles(irc)
        if missing:
            time.sleep(0.2)


class Simulator(sim_control.Simulator):
    def wait_for_command(self, wanted, deadline):
        """Waits until the client received a command starting with `wanted`."""
        while time.monotonic() < deadline:
            for command in self.commands():
                if command.startswith(wanted):
                    return command
            time.sleep(0.05)
        raise TimeoutError("the client never got '%s'" % wanted)


def whois_until(irc, nick, wanted):
    """Asks WHOIS until one of its lines holds `wanted`; returns that line."""
    while time.monotonic() < irc.deadline:
        irc.send("WHOIS " + nick)
        for line in irc.lines():
            if wanted in line and " 3" in line:
                return line
            if re.match(r"^:\S+ 318 ", line):  # end of WHOIS
                break
        time.sleep(0.2)
    raise TimeoutError("WHOIS %s never showed %r" % (nick, wanted))


def wait_for_line(irc, pattern):
    for line in irc.lines():
        match = re.search(pattern, line)
        if match:
            return match
    raise TimeoutError("no line matching %r" % pattern)


def mood_and_deletion(irc, sim, args):
    sim.request("CONSOLE mood %s %s" % (args.mood_contact, args.mood))
    print("WHOIS: " + whois_until(irc, args.mood_contact, args.mood))
    sim.request("CONSOLE delete " + args.deleted_contact)
    left = wait_for_line(irc, r"^:%s!\S+ (QUIT|PART)" % re.escape(args.deleted_contact))
    print("left: " + left.group(0))


def missed_message_after_its_author(irc):
    """A group message that came while the account was offline reaches IRC
    after its author has joined the chat's channel."""
    said = re.compile(r"^\S+ << :bob!\S+ PRIVMSG (\S+) :While you were away$")
    while not any(said.match(line) for line in irc.transcript):
        next(irc.lines())
    lines = irc.transcript
    at = next(i for i, line in enumerate(lines) if said.match(line))
    channel = said.match(lines[at]).group(1)
    joined = re.compile(r"^\S+ << :bob!\S+ JOIN :?%s$" % re.escape(channel))
    if not any(joined.match(line) for line in lines[:at]):
        raise RuntimeError("bob's missed message reached %s before bob joined it" % channel)
    print("the missed message reached %s after its author joined" % channel)
    # The user's answer from another device follows it, as the user's.
    # (bitlbee puts the time in front of a message it takes for an old one.)
    answered = re.compile(r"^\S+ << :(\S+)!\S+ PRIVMSG %s :(?:\[[^]]*\] )?Back at six$"
                          % re.escape(channel))
    while not any(answered.match(line) for line in irc.transcript[at:]):
        next(irc.lines())
    answer = next(answered.match(line) for line in irc.transcript[at:] if answered.match(line))
    if answer.group(1) != "tester":
        raise RuntimeError("the user's own missed message came from " + answer.group(1))
    print("the user's own answer from elsewhere followed it: " + answer.group(0))


def hold_conversations(irc, sim, deadline):
    missed_message_after_its_author(irc)
    irc.say("set typing_notice true")
    irc.wait_for("typing_notice")
    # A private conversation, both ways.
    sim.request("CONSOLE say alice Hello from <alice> & co")
    wait_for_line(irc, r"^:alice!\S+ PRIVMSG tester :Hello from <alice> & co$")
    irc.send("PRIVMSG alice :Hi from IRC")
    sim.wait_for_command("CHATMESSAGE ", deadline)
    if not any(c.endswith(" Hi from IRC") for c in sim.commands()):
        raise RuntimeError("the reply did not reach the client")
    # Typing notices, both ways.
    sim.request("CONSOLE type alice")
    wait_for_line(irc, r"^:alice!\S+ PRIVMSG tester :\x01TYPING 1\x01")
    irc.send("PRIVMSG alice :\x01TYPING 1\x01")
    sim.wait_for_command("ALTER APPLICATION libpurple_typing DATAGRAM alice:", deadline)
    # A group chat: a channel with its members and the message.
    sim.request("CONSOLE chat 1 bob Hello group")
    channel = wait_for_line(irc, r"^:tester!\S+ JOIN :?(\S+)").group(1)
    # Named after the chat's title (its topic), not its Skype chat name.
    if channel.lower() != "#plans":
        raise RuntimeError("the group chat's channel is %s" % channel)
    # Members come in the channel's name list or join it afterwards.
    members = set()
    said = None
    for line in irc.lines():
        names = re.search(r" 353 tester \S+ " + re.escape(channel) + r" :(.*)$", line)
        joined = re.match(r"^:([^!\s]+)!\S+ JOIN :?" + re.escape(channel) + r"$", line)
        if names:
            members.update(name.lstrip("@+%") for name in names.group(1).split())
        elif joined:
            members.add(joined.group(1))
        elif re.match(r"^:bob!\S+ PRIVMSG " + re.escape(channel) + r" :Hello group$", line):
            said = line
        if {"alice", "bob"} <= members and said:
            break
    else:
        raise TimeoutError("%s shows members %s, message %s" % (channel, sorted(members), said))
    irc.send("PRIVMSG %s :Hello back" % channel)
    sim.wait_for_command("CHATMESSAGE #testuser/$", deadline)
    print("bitlbee holds the conversations in %s" % channel)
    join_by_name(irc, sim, deadline)


def wait_for_channel(irc, channel, members_wanted, topic_wanted):
    """Reads IRC lines until the joined channel shows these members (among
    others) and this topic."""
    members = set()
    topic = None
    for line in irc.lines():
        names = re.search(r" 353 tester \S+ " + re.escape(channel) + " :(.*)$", line)
        joined = re.match(r"^:([^!\s]+)!\S+ JOIN :?" + re.escape(channel) + "$", line)
        shown_topic = re.search(r" (?:332 tester|TOPIC) " + re.escape(channel) + " :(.*)$", line)
        if names:
            members.update(name.lstrip("@+%") for name in names.group(1).split())
        elif joined:
            members.add(joined.group(1))
        elif shown_topic:
            topic = shown_topic.group(1)
        if members_wanted <= members and topic == topic_wanted:
            return
    raise TimeoutError("%s shows members %s, topic %r" % (channel, sorted(members), topic))


def join_by_name(irc, sim, deadline):
    """A chat the user is not in, joined as bitlbee's users do: "chat add"
    names it a channel, /join joins it; the channel gets Skype's members and
    topic (bitlbee takes it from the title the conversation opens with: the
    chat's friendly name, which Skype makes of its topic)."""
    irc.say("chat add 0 #alice/$bob;c1 #garden")
    irc.wait_for("#garden")
    irc.send("JOIN #garden")
    sim.wait_for_command("ALTER CHAT #alice/$bob;c1 JOIN", deadline)
    wait_for_channel(irc, "#garden", {"alice", "bob"}, "Garden party")
    irc.send("PRIVMSG #garden :Hello garden")
    sim.wait_for_command("CHATMESSAGE #alice/$bob;c1 Hello garden", deadline)
    print("bitlbee joined #garden with its members and topic")
    join_from_chat_list(irc, sim, deadline)


def join_from_chat_list(irc, sim, deadline):
    """"chat list" shows the recent and bookmarked chats, each by the Skype
    chat name it joins by, with its title where IRC shows a topic; "chat add"
    with a row's index names one a channel, and /join joins it."""
    irc.say("chat list 0")
    rows = {}
    for text in irc.root_says():
        if re.match(r"^\d+ \S+ chatrooms?$", text.strip()):
            break
        row = re.match(r"^\s*(\d+)\s+(\S+)\s+(.*?)\s*$", text)
        if row:
            rows[row.group(2)] = (row.group(1), row.group(3))
    wanted = {"#testuser/$g1": "Plans", "#alice/$bob;c1": "Garden party", "#bob/$testuser;m1": "Away plans",
              "#carol/$testuser;r1": "Reunion"}
    listed = {name: title for name, (_, title) in rows.items()}
    if listed != wanted:
        raise RuntimeError("chat list shows %s, not %s" % (listed, wanted))
    print("chat list shows " + ", ".join("%s (%s)" % item for item in sorted(wanted.items())))
    irc.say("chat add 0 !%s #reunion" % rows["#carol/$testuser;r1"][0])
    irc.wait_for("#reunion")
    irc.send("JOIN #reunion")
    sim.wait_for_command("ALTER CHAT #carol/$testuser;r1 JOIN", deadline)
    wait_for_channel(irc, "#reunion", {"carol", "bob"}, "Reunion")
    print("bitlbee joined #reunion from the chat list with its members and topic")


# The callers as the buddy list names them (their display or full names in
# sim/profiles/basic.ini): the call question names them so.
CALLER_NAMES = {"alice": "Alice Liddell", "bob": "Bobby", "carol": "Carol Singer"}


def answer_question(irc, sim, caller, answer, command, deadline):
    """Waits for bitlbee to ask about `caller`'s call, answers it with
    `answer` and waits until the client got `command`."""
    irc.wait_for("%s is calling you." % CALLER_NAMES[caller])
    irc.wait_for("yes/no commands")
    irc.say(answer)
    sim.wait_for_command(command, deadline)


def root_lines_until(irc, last):
    """The texts root writes up to and including the one starting `last`."""
    texts = []
    for text in irc.root_says():
        texts.append(text)
        if text.startswith(last):
            return texts
    raise TimeoutError("root never wrote %r" % last)


def ring_while_irc_is_quiet(irc, sim, deadline):
    """Each call question must reach IRC on the plugin's own wake-up: after
    the ring nothing is sent to bitlbee until the question is there. Whether
    a wake-up is lost is a race, so three calls come, each while both bitlbee
    processes sleep; another wake-up (a timer of bitlbee's) would bring a
    lost one seconds later."""
    for number, caller in enumerate(("alice", "bob", "carol"), start=1):
        time.sleep(1)
        rung = time.monotonic()
        irc.deadline = min(deadline, rung + 2)
        sim.request("CONSOLE ring " + caller)
        irc.wait_for("%s is calling you." % CALLER_NAMES[caller])
        print("%s's call question reached IRC after %.2f s" % (caller, time.monotonic() - rung))
        irc.deadline = deadline
        irc.wait_for("yes/no commands")
        irc.say("no")
        sim.wait_for_command("ALTER CALL %d HANGUP" % number, deadline)


def skype_returns(irc, sim, args):
    """Skype quits and is started again later: bitlbee's reconnects bring
    the account back (it tries while Skype is away, and gets in once it runs).
    Returns the new simulator process."""
    sim.request("QUIT")
    irc.wait_for("Skype program closed")
    irc.wait_for("Could not connect to Skype process",
                 failure=r"(?i)reconnect.*disabled|not reconnecting")
    control_dir = os.path.dirname(args.control)
    ready = os.path.join(control_dir, "ready")
    if os.path.exists(ready):
        os.remove(ready)
    process = subprocess.Popen([args.simulator, "--profile", args.profile,
                                "--control-dir", control_dir],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(ready):
        if time.monotonic() >= irc.deadline or process.poll() is not None:
            raise RuntimeError("the simulator did not start again")
        time.sleep(0.05)
    irc.wait_for("Logged in", failure=r"(?i)not reconnecting")
    print("bitlbee reconnected once Skype was back")
    return process


def calls_files_and_info(irc, sim, deadline):
    # The call question: bitlbee asks in &bitlbee, "yes" answers, "no" hangs up;
    # what became of each call is told there too.
    sim.request("CONSOLE ring alice")
    answer_question(irc, sim, "alice", "yes", "ALTER CALL 1 ANSWER", deadline)
    sim.request("CONSOLE ring bob")
    answer_question(irc, sim, "bob", "no", "ALTER CALL 2 HANGUP", deadline)
    # A call missed before the user answers: its question goes, so "yes"
    # answers the next call's question, and nothing is sent for the missed one.
    sim.request("CONSOLE ring carol")
    irc.wait_for("%s is calling you." % CALLER_NAMES["carol"])
    sim.request("CONSOLE callstatus 3 MISSED")
    irc.wait_for("Missed call from %s" % CALLER_NAMES["carol"])
    sim.request("CONSOLE ring alice")
    answer_question(irc, sim, "alice", "yes", "ALTER CALL 4 ANSWER", deadline)
    irc.wait_for("Call with %s started" % CALLER_NAMES["alice"])
    # Answered after the call ended, the question says that the call is over.
    sim.request("CONSOLE ring bob")
    irc.wait_for("%s is calling you." % CALLER_NAMES["bob"])
    irc.wait_for("yes/no commands")
    sim.request("CONSOLE callstatus 5 MISSED")
    irc.wait_for("Missed call from %s" % CALLER_NAMES["bob"])
    irc.say("yes")
    irc.wait_for("The call from %s is over" % CALLER_NAMES["bob"], failure="Did I ask you something")
    if any(re.match("ALTER CALL [35] ", command) for command in sim.commands()):
        raise RuntimeError("a missed call's question was answered")
    # An incoming file: told of by its sender's alias, to be accepted in
    # Skype. No DCC offer: Skype keeps the bytes, so it would never deliver.
    sim.request("CONSOLE sendfile alice 2048 holiday photo.jpg")
    told = irc.wait_for("can be accepted in Skype")
    if "Alice Liddell wants to send you a file" not in told or "holiday photo.jpg (2.00 KiB)" not in told:
        raise RuntimeError("the note about the file says: " + told)
    for step in ("xferstatus 1 TRANSFERRING", "xferbytes 1 1024", "failxfer 1 FAILED_WRITE"):
        sim.request("CONSOLE " + step)
    # A file that Skype reports running at once.
    sim.request("CONSOLE sendfile bob 4096 report.pdf")
    sim.request("CONSOLE xferstatus 2 TRANSFERRING")
    sim.request("CONSOLE xferbytes 2 2048")
    told = irc.wait_for("can be accepted in Skype")
    if "Bobby wants to send you a file" not in told or "report.pdf (4.00 KiB)" not in told:
        raise RuntimeError("the note about the file says: " + told)
    # A file sent from Skype's own window stays there: bitlbee cannot mirror it.
    sim.request("INJECT FILETRANSFER 9 TYPE OUTGOING")
    sim.request("INJECT FILETRANSFER 9 STATUS TRANSFERRING")
    # The information window, its markup shown as text.
    irc.say("info dora")
    irc.wait_for("User dora info:")
    shown = root_lines_until(irc, "About: ")
    wanted = ["Skype Name: dora", "Full Name: Dora Explorer", "Country: ie",
              "Timezone: UTC+10", "Authorization Granted: Yes",
              "About: Maps & <b>bold</b> plans"]
    missing = [line for line in wanted if line not in shown]
    birthday = [line for line in shown if line.startswith("Birthday: ")]
    if missing or not birthday or "85" not in birthday[0]:
        raise RuntimeError("the information window lacks %s: %s" % (missing or "the birthday", shown))
    if any("DCC SEND" in line for line in irc.transcript):
        raise RuntimeError("bitlbee offered a file over DCC")
    print("bitlbee answers calls, tells of the files and shows %d lines of information" % len(shown))


def transfers_from_strangers(irc, sim, deadline):
    """Files that bitlbee cannot host: one whose properties the client
    refuses (no partner at all) and one from someone who is not a contact,
    each reported running. bitlbee sets up its side of a transfer only for
    users it knows, and its progress callback crashed on the others. The
    plugin handles notifications in order: once a later one shows, the
    earlier ones were handled."""
    sim.request("RULE ERROR GET FILETRANSFER 77 *")
    sim.request("INJECT FILETRANSFER 77 TYPE INCOMING")
    sim.wait_for_command("GET FILETRANSFER 77 FILESIZE", deadline)
    for note in ("STATUS TRANSFERRING", "BYTESTRANSFERRED 1024"):
        sim.request("INJECT FILETRANSFER 77 " + note)
    sim.request("RULE CLEAR")
    sim.request("CONSOLE sendfile stranger 2048 ../../.bashrc")
    told = irc.wait_for("can be accepted in Skype")
    if "stranger wants to send you a file" not in told or ".bashrc (2.00 KiB)" not in told \
            or "../" in told:
        raise RuntimeError("the note about the file says: " + told)
    for step in ("xferstatus 1 TRANSFERRING", "xferbytes 1 1024", "xferstatus 1 COMPLETED"):
        sim.request("CONSOLE " + step)
    # bitlbee is still there and still delivers messages.
    sim.request("CONSOLE say alice Still here?")
    wait_for_line(irc, r"^:alice!\S+ PRIVMSG tester :Still here\?$")
    print("bitlbee survives transfers it cannot host: " + told)


def lines_until_all(irc, patterns):
    """Reads IRC lines until each of the patterns has matched one; returns
    the matching lines by pattern."""
    found = {}
    for line in irc.lines():
        for pattern in patterns:
            if pattern not in found and re.search(pattern, line):
                found[pattern] = line
        if len(found) == len(patterns):
            return found
    missing = [p for p in patterns if p not in found]
    raise TimeoutError("no lines matching %s" % missing)


def refusals_reach_irc(irc, sim, deadline):
    """What Skype refuses, or leaves unanswered, is told on IRC: a chat's in
    its channel by "skype" (who is nobody in it), a private message's by
    root in the control channel, naming the contact. bitlbee drops what the
    plugin writes into a conversation as no one's."""
    refused = "Skype said: simulated error (error 9901)"
    # Skype's time-out runs while the others are refused.
    sim.request("RULE NOREPLY CHATMESSAGE #testuser/$g1 Anyone there?")
    for glob in ("CHATMESSAGE * Refused hello", "CHATMESSAGE #testuser/$g1 Refused in chat",
                 "ALTER CHAT #testuser/$g1 SETTOPIC *", "ALTER CHAT #testuser/$g1 ADDMEMBERS carol",
                 "ALTER CHAT #testuser/$g1 KICK bob", "ALTER CHAT #testuser/$g1 LEAVE"):
        sim.request("RULE ERROR " + glob)
    sim.request("CONSOLE chat 1 bob Hello group")
    channel = wait_for_line(irc, r"^:tester!\S+ JOIN :?(\S+)").group(1)
    wait_for_line(irc, r"^:bob!\S+ PRIVMSG " + re.escape(channel) + " :Hello group$")
    irc.send("PRIVMSG %s :Anyone there?" % channel)
    irc.send("PRIVMSG alice :Refused hello")
    irc.send("PRIVMSG %s :Refused in chat" % channel)
    irc.send("TOPIC %s :New plans" % channel)
    irc.send("INVITE carol %s" % channel)
    irc.send("KICK %s bob :enough" % channel)
    # bitlbee's PART only closes the channel here: the chat command leaves.
    irc.send("PRIVMSG %s :/leave" % channel)
    in_channel = r"^:skype!\S+ PRIVMSG " + re.escape(channel) + " :"
    said = lines_until_all(irc, [
        r"^:root!\S+ PRIVMSG &bitlbee :.*Alice Liddell - Message not sent: \"Refused hello\"",
        in_channel + re.escape('Message not sent: "Refused in chat"'),
        in_channel + re.escape("Could not change the topic: " + refused),
        in_channel + re.escape("Could not add carol to the chat: " + refused),
        in_channel + re.escape("Could not remove bob from the chat: " + refused),
        in_channel + re.escape("Could not leave the chat: " + refused),
        # What the time-out says, whatever its words, names the message.
        in_channel + r'.*"Anyone there\?"',
    ])
    for line in said.values():
        print("told: " + line)
    sent = sim.commands()
    for command in ("CHATMESSAGE #testuser/$g1 /leave", "CHATMESSAGE #testuser/$g1 enough"):
        if command in sent:
            raise RuntimeError("the client got " + command)


def saved_buddies(path):
    """The buddies in libpurple's saved list, by name, with how often each
    is saved (once per account object that holds it)."""
    counts = collections.Counter()
    for buddy in ElementTree.parse(path).iter("buddy"):
        counts[buddy.findtext("name")] += 1
    return counts


def saved_stamp(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def relogins_keep_one_copy(irc, args):
    """bitlbee makes a new libpurple account object at every "account on"
    and drops the old one with its buddies still in the list: after two more
    logins, the saved list that libpurple writes after the last one holds
    each friend once."""
    for _ in range(2):
        irc.say("account 0 off")
        irc.wait_for("Signing off")
        irc.say("account 0 on")
        irc.wait_for("Logged in", failure=r"(?i)couldn't|could not|logged out|error")
        wait_until_listed(irc, args.expect)
    # libpurple rewrites the file 5 s after the changes of the last login.
    before = saved_stamp(args.blist)
    while saved_stamp(args.blist) in (None, before):
        if time.monotonic() >= irc.deadline:
            raise TimeoutError("libpurple did not save the buddy list after the last login")
        time.sleep(0.2)
    time.sleep(0.2)  # written whole: libpurple writes a temporary file and renames it
    counts = saved_buddies(args.blist)
    copies = {name: count for name, count in counts.items() if count != 1}
    if copies or not set(args.expect) <= set(counts):
        raise RuntimeError("the saved list holds %s" % dict(counts))
    print("the saved list holds each friend once: " + ", ".join(sorted(counts)))


def told_on_irc(irc, *parts):
    """What the IRC user is told about a message to alice, in her query or in
    the control channel: the first line holding the first of the parts, with
    the lines right after it, until every part was said."""
    told_by = re.compile(r"^:(alice|tester|root)!\S+ PRIVMSG (alice|tester|&bitlbee) :(.*)$")
    told = []
    for line in irc.lines():
        match = told_by.match(line)
        if not match or (not told and parts[0] not in match.group(3)):
            continue
        told.append(match.group(3))
        said = " / ".join(told)
        if all(part in said for part in parts):
            return said
        if len(told) > 4:
            raise RuntimeError("IRC was told %s" % told)
    raise TimeoutError("no lines on IRC with %s" % (parts,))


def message_lifecycle(irc, sim, deadline):
    """What becomes of a message reaches the IRC user: a refusal, and a
    message Skype did not confirm in time and sent after all."""
    irc.send("PRIVMSG alice :first of all")
    sim.wait_for_command("CHATMESSAGE ", deadline)
    sim.request("RULE ERROR CHATMESSAGE *")
    irc.send("PRIVMSG alice :refused one")
    print("refused: " + told_on_irc(irc, "refused one", "Message not sent", "simulated error"))
    sim.request("RULE CLEAR")
    sim.request("FREEZE")
    irc.send("PRIVMSG alice :late one")
    print("time-out: " + told_on_irc(irc, "late one", "Not confirmed yet", "do not send it again"))
    sim.request("THAW")
    print("sent later: " + told_on_irc(irc, "Sent after all", "late one"))
    sent = [c for c in sim.commands() if c.startswith("CHATMESSAGE ") and c.endswith(" late one")]
    if len(sent) != 1:
        raise RuntimeError("the late message reached the client %d times" % len(sent))


def run(args):
    irc = Irc(args.port, time.monotonic() + args.timeout)
    if args.inetd:
        irc.inetd = ([args.bitlbee, "-I", "-c", args.inetd], args.log,
                     dict(os.environ, HOME=args.home))
    restarted = None
    try:
        irc.connect()
        irc.send("NICK tester")
        irc.send("USER tester 0 * :tester")
        for line in irc.lines():
            if " 001 " in line:
                break
        irc.send("JOIN &bitlbee")
        irc.say("account add %s %s" % (args.protocol, args.account))
        irc.wait_for("Account successfully added", failure=r"(?i)error|unknown")
        # Off for a new account already; the setting must be there to turn off.
        irc.say("account 0 set check_for_updates false")
        irc.wait_for("check_for_updates", failure=r"(?i)error|unknown")
        if args.scenario == "return":
            # As the user who starts Skype by hand: the plugin does not start it.
            irc.say("account 0 set skype_autostart false")
            irc.wait_for("skype_autostart", failure=r"(?i)error|unknown")
        irc.say("account 0 on")
        irc.wait_for("Logged in", failure=r"(?i)couldn't|could not|signing off|logged out|error")
        wait_until_listed(irc, args.expect)
        if args.control:
            sim = Simulator(args.control)
            if args.scenario == "conversations":
                hold_conversations(irc, sim, irc.deadline)
            elif args.scenario == "tools":
                calls_files_and_info(irc, sim, irc.deadline)
            elif args.scenario == "strangers":
                transfers_from_strangers(irc, sim, irc.deadline)
            elif args.scenario == "refusals":
                refusals_reach_irc(irc, sim, irc.deadline)
            elif args.scenario == "lifecycle":
                message_lifecycle(irc, sim, irc.deadline)
            elif args.scenario == "ring":
                ring_while_irc_is_quiet(irc, sim, irc.deadline)
            elif args.scenario == "return":
                restarted = skype_returns(irc, sim, args)
            elif args.scenario == "relogins":
                relogins_keep_one_copy(irc, args)
            else:
                mood_and_deletion(irc, sim, args)
        irc.say("account 0 off")
        irc.send("QUIT :done")
        print("bitlbee lists " + ", ".join(args.expect))
        return 0
    except (OSError, RuntimeError, TimeoutError, ConnectionError) as error:
        print("FAILED: %s" % error, file=sys.stderr)
        print("\n".join(irc.transcript), file=sys.stderr)
        return 1
    finally:
        irc.close()
        if restarted is not None:
            restarted.terminate()
            restarted.wait(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, help="a bitlbee daemon's port")
    parser.add_argument("--inetd", metavar="CONFIG",
                        help="run one bitlbee in inetd mode with this configuration instead")
    parser.add_argument("--bitlbee", default="bitlbee", help="the program, for --inetd")
    parser.add_argument("--home", help="its HOME, for --inetd")
    parser.add_argument("--log", default=os.devnull, help="its output, for --inetd")
    parser.add_argument("--protocol", default="morvenhale-skype")
    parser.add_argument("--account", default="testuser")
    parser.add_argument("--expect", nargs="+", required=True)
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--control", help="the simulator's control socket")
    parser.add_argument("--scenario",
                        choices=["contacts", "conversations", "tools", "ring", "strangers", "return",
                                 "refusals", "relogins", "lifecycle"],
                        default="contacts")
    parser.add_argument("--simulator", help="the simulator program, for --scenario return")
    parser.add_argument("--profile", help="its profile, for --scenario return")
    parser.add_argument("--blist", help="libpurple's saved buddy list, for --scenario relogins")
    parser.add_argument("--mood-contact", default="alice")
    parser.add_argument("--mood", default="Tea & cake at four")
    parser.add_argument("--deleted-contact", default="bob")
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()
