"""The simulator at a terminal: what interactive mode shows, and the owner's lines read from it."""

import re
import sys
import threading

from .car import PHASES


def say(text):
    """A line on the terminal, unless the terminal is gone (hung up, closed): the run must go on
    to stop carwatch all the same."""
    try:
        print(text, flush=True)
    except OSError:
        pass


class Terminal:
    """What interactive mode shows; silent otherwise (a test reads the control API)."""

    def __init__(self, clock, enabled):
        self.clock = clock
        self.enabled = enabled
        self._lock = threading.Lock()

    def show(self, who, text):
        if not self.enabled:
            return
        lines = text.replace("\r\n", "\n").split("\n")
        head = "[%s] %-5s " % (self.clock.text(), who)
        with self._lock:
            say("\n".join([head + lines[0]] + [" " * len(head) + line for line in lines[1:]]))


HELP = """Type a line and press Enter:
  상태 / 깨우기 / 알람 / 방전방지시작   carwatch's commands (any plain line is a message)
  기록 / 이번달 / 지난달               the logbook: the last 10 entries, this or last month
  그래프 / 내보내기                    the logbook: the week's battery picture, the CSV files
  배터리 / 충전                        the logbook: the battery's health, the charge going on or the last
  /start                               a bot command: Telegram marks it, carwatch ignores it
  @<chat id> text                      a message from another chat (carwatch ignores it)
  !sticker                             a sticker from the owner
  !car <phase>                         put the car in a phase: %s
  !help                                this text
Ctrl-D or Ctrl-C ends the simulator and carwatch.""" % ", ".join(PHASES)


def read_terminal(sim, stop):
    """The owner's lines, until the end of the input (Ctrl-D) or a terminal gone; then `stop`."""
    try:
        for line in sys.stdin:
            handle_line(sim, line.rstrip("\n"))
    except OSError:
        pass
    stop.set()


def handle_line(sim, line):
    if not line.strip():
        return
    try:
        if line.startswith("!"):
            word, _, rest = line[1:].partition(" ")
            if word == "help":
                say(HELP)
            elif word == "sticker":
                sim.chat.message(sticker=True)
                sim.terminal.show("you", "(a sticker)")
            elif word == "car":
                sim.car.update({"phase": rest.strip()})
            else:
                say("unknown: %s (try !help)" % line)
        elif line.startswith("@"):
            target, _, text = line[1:].partition(" ")
            if not re.fullmatch(r"-?\d+", target) or not text:
                raise ValueError("write @<chat id> <text>, e.g. @4242 상태")
            sim.chat.message(text, chat_id=int(target))
            sim.terminal.show("@" + target, "(from another chat) " + text)
        elif line.startswith("/"):
            sim.chat.message(line, entities=True)
            sim.terminal.show("you", "(a bot command: Telegram marks it, carwatch never "
                                     "sees it)")
        else:
            sim.chat.message(line)
    except ValueError as e:
        say("ignored: %s" % e)
