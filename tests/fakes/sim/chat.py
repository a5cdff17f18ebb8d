"""The Telegram side of the bot: the chats, the updates waiting for the bot's long poll, and the
texts and files the bot sent."""

import random
import secrets
import threading
import time

OWNER_CHAT = 7345120001
BOT_ID = 7012345678


class Chat:
    """The Telegram side: updates waiting for the bot's long poll, chats, texts the bot sent."""

    def __init__(self, clock, terminal, owner_chat):
        self.clock = clock
        self.terminal = terminal
        self.owner_chat = owner_chat
        self.cond = threading.Condition()
        self.updates = []                     # not yet confirmed by an offset
        self.next_update_id = random.randint(100_000_000, 900_000_000)
        self.next_message_id = 1
        self.chats = {owner_chat}             # a bot may write only where it has been written to
        self.sent = []
        self.polls = 0
        self._poll_generation = 0

    @staticmethod
    def person(chat_id):
        owner = {"first_name": "차주", "username": "car_owner"}
        other = {"first_name": "모르는 사람", "username": "stranger%d" % abs(chat_id)}
        return owner if chat_id == OWNER_CHAT else other

    def _user(self, chat_id):
        return {"id": chat_id, "is_bot": False, "language_code": "ko", **self.person(chat_id)}

    def _chat(self, chat_id):
        if chat_id < 0:
            return {"id": chat_id, "title": "group %d" % chat_id, "type": "group"}
        return {"id": chat_id, "type": "private", **self.person(chat_id)}

    def add_update(self, update):
        with self.cond:
            update = dict(update, update_id=self.next_update_id)
            self.next_update_id += 1
            self.updates.append(update)
            self.cond.notify_all()
            return update["update_id"]

    def message(self, text=None, chat_id=None, entities=None, caption_entities=None,
                sticker=False):
        """A message to the bot, as Telegram would deliver it; returns its update_id."""
        chat_id = self.owner_chat if chat_id is None else int(chat_id)
        if text is None and not sticker:
            raise ValueError("a message needs a text or a sticker")
        with self.cond:
            message = {"message_id": self.next_message_id, "from": self._user(chat_id),
                       "chat": self._chat(chat_id), "date": int(time.time())}
            self.next_message_id += 1
            self.chats.add(chat_id)
        if text is not None:
            message["text"] = text
        if sticker:
            message["sticker"] = {"width": 512, "height": 512, "emoji": "🚗", "is_animated": False,
                                  "is_video": False, "type": "regular",
                                  "file_id": "CAACAgIAAxkBAAE" + secrets.token_urlsafe(24),
                                  "file_unique_id": "AgAD" + secrets.token_urlsafe(8)}
        if entities is True:
            if not text or not text.startswith("/"):
                raise ValueError("entities: true marks a /command; give a list otherwise")
            command = text.split()[0]
            entities = [{"offset": 0, "length": len(command.encode("utf-16-le")) // 2,
                         "type": "bot_command"}]
        if entities:
            message["entities"] = entities
        if caption_entities:
            message["caption_entities"] = caption_entities
        return self.add_update({"message": message})

    def poll(self, offset, limit, timeout, client_gone):
        """Holds until an update at or above `offset` exists, for at most `timeout` seconds.
        Returns the updates, or None when a newer poll took over while this one waited."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.polls += 1
            self._poll_generation += 1
            mine = self._poll_generation
            self.cond.notify_all()
            if offset > 0:
                # Asking from `offset` confirms everything below it.
                self.updates = [u for u in self.updates if u["update_id"] >= offset]
            while True:
                if self._poll_generation != mine:
                    return None
                ready = [u for u in self.updates if u["update_id"] >= offset]
                if offset < 0:
                    ready = self.updates[offset:]
                left = deadline - time.monotonic()
                if ready or left <= 0:
                    return ready[:limit]
                if client_gone():
                    return []
                self.cond.wait(min(left, 0.25))

    def deliver(self, chat_id, text):
        with self.cond:
            entry = {"n": len(self.sent), "chat_id": chat_id, "text": text,
                     "time": time.time(), "clock": self.clock.text()}
            self.sent.append(entry)
        who = "bot" if chat_id == self.owner_chat else "bot→%d" % chat_id
        self.terminal.show(who, text)
        return self._from_bot(chat_id, {"text": text})

    def deliver_file(self, chat_id, kind, upload):
        """A photo or document the bot uploaded, kept as `upload` (an Uploads entry): one line
        on the terminal, and the message Telegram answers with."""
        caption = " ".join(upload["caption"].split())
        who = "bot" if chat_id == self.owner_chat else "bot→%d" % chat_id
        self.terminal.show(who, "(%s, %d bytes, saved as %s)%s" % (
            kind, upload["size"], upload["path"], " " + caption if caption else ""))
        file = {"file_id": "BQACAgUAAxkBAAE" + secrets.token_urlsafe(24),
                "file_unique_id": "AgAD" + secrets.token_urlsafe(8),
                "file_size": upload["size"]}
        if kind == "photo":
            content = {"photo": [dict(file, width=upload["width"], height=upload["height"])]}
        else:
            content = {"document": dict(file, file_name=upload["file_name"],
                                        mime_type=upload["content_type"])}
        if upload["caption"]:
            content["caption"] = upload["caption"]
        return self._from_bot(chat_id, content)

    def _from_bot(self, chat_id, content):
        with self.cond:
            message_id = self.next_message_id
            self.next_message_id += 1
        return {"message_id": message_id,
                "from": {"id": BOT_ID, "is_bot": True, "first_name": "carwatch sim",
                         "username": "carwatch_sim_bot"},
                "chat": self._chat(chat_id), "date": int(time.time()), **content}

    def sent_since(self, n):
        with self.cond:
            return self.sent[n:]

    def pending(self):
        with self.cond:
            return [u["update_id"] for u in self.updates]
