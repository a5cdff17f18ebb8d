"""Debian's mosquitto as a broker for the tests and the try, and a reader of what is published.

`Broker` starts mosquitto on free ports of 127.0.0.1: a plain listener, a TLS one with the
throwaway CA's server certificate and a TLS one whose certificate names another host, all asking for the user and password of a password file,
nothing kept across a restart. `Reader` runs mosquitto_sub on every topic and keeps each message
with its retained flag, for a test to wait on.
"""

import getpass
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import processes

USER = "carwatch"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def available():
    """mosquitto and its clients are installed (the test set of scripts/install-deps.sh)."""
    return all(shutil.which(p) or os.path.exists("/usr/sbin/" + p)
               for p in ("mosquitto", "mosquitto_sub", "mosquitto_passwd"))


def _binary(name):
    return shutil.which(name) or "/usr/sbin/" + name


class Broker:
    def __init__(self, directory, certs, password):
        self.directory = directory
        self.certs = certs
        self.password = password
        self.port = free_port()
        self.tls_port = free_port()
        self.wrong_host_port = free_port()  # a certificate of the CA, for wrong.example only
        self.log_path = os.path.join(directory, "mosquitto.log")
        self.passwd = os.path.join(directory, "passwd")
        subprocess.run([_binary("mosquitto_passwd"), "-b", "-c", self.passwd, USER, password],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(self.passwd, 0o600)
        self.config = os.path.join(directory, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "user %s" % getpass.getuser(),
                "per_listener_settings false",
                "allow_anonymous false",
                "password_file %s" % self.passwd,
                "persistence false",
                "log_dest file %s" % self.log_path,
                "log_type all",
                "listener %d 127.0.0.1" % self.port,
                "listener %d 127.0.0.1" % self.tls_port,
                "cafile %s" % os.path.join(certs, "ca.pem"),
                "certfile %s" % os.path.join(certs, "server.pem"),
                "keyfile %s" % os.path.join(certs, "server.key"),
                "listener %d 127.0.0.1" % self.wrong_host_port,
                "cafile %s" % os.path.join(certs, "ca.pem"),
                "certfile %s" % os.path.join(certs, "wronghost.pem"),
                "keyfile %s" % os.path.join(certs, "wronghost.key"),
                ""]))
        self.proc = None
        self.start()

    def url(self, tls=False, host="127.0.0.1"):
        return "mqtt%s://%s:%d" % ("s" if tls else "", host, self.tls_port if tls else self.port)

    def settings(self, tls=False, **more):
        env = {"MQTT_URL": self.url(tls), "MQTT_USER": USER, "MQTT_PASSWORD": self.password}
        if tls:
            env["MQTT_CA"] = os.path.join(self.certs, "ca.pem")
        env.update(more)
        return env

    def start(self):
        self.proc = subprocess.Popen([_binary("mosquitto"), "-c", self.config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        processes.wait_for("the broker to listen", self._listening, 30.0)

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("mosquitto ended: %s" % self.log())
        for port in (self.port, self.tls_port, self.wrong_host_port):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
            except OSError:
                return False
        return True

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


class Reader:
    """Every message on `topic` (default: all), as {"topic", "payload", "retained", "time"}."""

    def __init__(self, broker, topic="#", on_message=None):
        self.messages = []
        self.on_message = on_message
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [_binary("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER,
             "-P", broker.password, "-t", topic, "-v", "-F", "%r\t%t\t%p", "-q", "1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            parts = line.split("\t", 2)
            if len(parts) != 3:
                continue
            message = {"retained": parts[0] == "1", "topic": parts[1], "payload": parts[2],
                       "time": time.time()}
            with self.lock:
                self.messages.append(message)
            if self.on_message:
                self.on_message(message)

    def all(self, topic=None):
        with self.lock:
            return [m for m in self.messages if topic is None or m["topic"] == topic]

    def last(self, topic):
        found = self.all(topic)
        return found[-1]["payload"] if found else None

    def events(self):
        return [json.loads(m["payload"]) for m in self.all() if m["topic"].endswith("/event")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


def retained(broker, topic="#", timeout=3.0):
    """The retained messages on the broker now: {topic: payload}."""
    out = subprocess.run(
        [_binary("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER, "-P",
         broker.password, "-t", topic, "-v", "-F", "%r\t%t\t%p", "--retained-only", "-W",
         str(int(timeout))], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    found = {}
    for line in out.stdout.decode("utf-8", errors="replace").splitlines():
        parts = line.split("\t", 2)
        if len(parts) == 3 and parts[0] == "1":
            found[parts[1]] = parts[2]
    return found
