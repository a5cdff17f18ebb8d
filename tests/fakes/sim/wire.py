"""What the simulated car puts on the wire of its stream, written by hand from the protocol's
tables (the envelope's FlatBuffers slots, the payload's protobuf numbers): a small protobuf
writer, a small FlatBuffers writer and reader, and the car's field and enum numbers. Nothing
here is generated from, or shared with, the receiver's schema files: a fault in one does not
hide behind the other.

Values are tagged tuples, one per `Value` member the car uses:
    ("string", s) ("int", n) ("long", n) ("float", x) ("double", x) ("bool", b) ("invalid",)
    ("location", latitude, longitude) ("enum", ENUM_NAME, "Member") ("doors", {name: bool})
    ("tires", {name: bool}) ("time", hour, minute, second)
"""

import struct

# Datum.key: the `Field` numbers of the signals the car can stream.
FIELDS = {
    "ChargeState": 2, "VehicleSpeed": 4, "Odometer": 5, "PackVoltage": 6, "PackCurrent": 7,
    "Soc": 8, "Gear": 10, "Location": 21, "GpsHeading": 23, "RatedRange": 32,
    "DCChargingEnergyIn": 34, "DCChargingPower": 35, "ACChargingEnergyIn": 36,
    "ACChargingPower": 37, "ChargeLimitSoc": 38, "FastChargerPresent": 39,
    "EstBatteryRange": 40, "IdealBatteryRange": 41, "BatteryLevel": 42, "TimeToFullCharge": 43,
    "ChargeAmps": 49, "DoorState": 58, "Locked": 59, "FdWindow": 60, "FpWindow": 61,
    "RdWindow": 62, "RpWindow": 63, "VehicleName": 64, "SentryMode": 65, "Version": 68,
    "TpmsPressureFl": 69, "TpmsPressureFr": 70, "TpmsPressureRl": 71, "TpmsPressureRr": 72,
    "InsideTemp": 85, "OutsideTemp": 86, "CarType": 113, "EnergyRemaining": 158,
    "DetailedChargeState": 179, "CabinOverheatProtectionMode": 180, "ChargePortDoorOpen": 183,
    "ChargerVoltage": 184, "HvacPower": 201, "SoftwareUpdateVersion": 220,
    "TpmsHardWarnings": 224, "TpmsSoftWarnings": 225,
}

# The enums the car uses: the `Value` member that carries each, and its members' numbers.
ENUMS = {
    "ShiftState": (9, ["Unknown", "Invalid", "P", "R", "N", "D", "SNA"]),
    "SentryModeState": (13, ["Unknown", "Off", "Idle", "Armed", "Aware", "Panic", "Quiet"]),
    "CarTypeValue": (17, ["Unknown", "ModelS", "ModelX", "Model3", "ModelY", "SemiTruck",
                          "Cybertruck"]),
    "WindowState": (24, ["Unknown", "Closed", "PartiallyOpen", "Opened"]),
    "DetailedChargeStateValue": (32, ["Unknown", "Disconnected", "NoPower", "Starting",
                                      "Charging", "Complete", "Stopped"]),
    "CabinOverheatProtectionModeState": (34, ["Unknown", "Off", "On", "FanOnly"]),
    "HvacPowerState": (38, ["Unknown", "Off", "On", "Precondition", "OverheatProtect"]),
}

# `Value` members by form; the message members' own fields in their order.
MEMBERS = {"string": 1, "int": 2, "long": 3, "float": 4, "double": 5, "bool": 6, "location": 7,
           "invalid": 10, "doors": 21, "time": 31, "tires": 39}
DOORS = ("DriverFront", "DriverRear", "PassengerFront", "PassengerRear", "TrunkFront",
         "TrunkRear")
TIRES = ("front_left", "front_right", "rear_left", "rear_right")

# Envelope message types (the union's tags).
STREAM, ACK = 4, 5


# Protobuf.

def varint(n):
    """Base-128 varint; a negative number as its 64-bit two's complement (int32 and int64 alike)."""
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def tag(number, wire_type):
    return varint(number << 3 | wire_type)


def pb_varint(number, n):
    return tag(number, 0) + varint(int(n))


def pb_bytes(number, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return tag(number, 2) + varint(len(data)) + data


def pb_double(number, x):
    return tag(number, 1) + struct.pack("<d", x)


def pb_float(number, x):
    return tag(number, 5) + struct.pack("<f", x)


def timestamp(ms):
    """google.protobuf.Timestamp from milliseconds since the epoch (zero fields left out)."""
    seconds, rest = divmod(int(ms), 1000)
    return (pb_varint(1, seconds) if seconds else b"") + \
        (pb_varint(2, rest * 1000000) if rest else b"")


def value(v):
    """A `Value` message for a tagged value (see the module's comment)."""
    form = v[0]
    if form == "enum":
        member, names = ENUMS[v[1]]
        return pb_varint(member, names.index(v[2]))
    number = MEMBERS[form]
    if form == "string":
        return pb_bytes(number, v[1])
    if form in ("int", "long", "bool"):
        return pb_varint(number, v[1])
    if form == "float":
        return pb_float(number, v[1])
    if form == "double":
        return pb_double(number, v[1])
    if form == "invalid":
        return pb_varint(number, 1)
    if form == "location":
        return pb_bytes(number, pb_double(1, v[1]) + pb_double(2, v[2]))
    if form in ("doors", "tires"):
        names = DOORS if form == "doors" else TIRES
        return pb_bytes(number, b"".join(pb_varint(i + 1, 1) for i, name in enumerate(names)
                                         if v[1].get(name)))
    if form == "time":
        return pb_bytes(number, b"".join(pb_varint(i + 1, x) for i, x in enumerate(v[1:]) if x))
    raise ValueError("no Value member for %r" % (form,))


def payload(data, created_at_ms, vin=None, resend=False):
    """A topic "V" `Payload`: `data` is [(field name, tagged value)] in order."""
    out = b"".join(pb_bytes(1, pb_varint(1, FIELDS[name]) + pb_bytes(2, value(v)))
                   for name, v in data)
    out += pb_bytes(2, timestamp(created_at_ms))
    if vin:
        out += pb_bytes(3, vin)
    if resend:
        out += pb_varint(4, 1)
    return out


def alerts(entries, created_at_ms, vin=None):
    """A topic "alerts" `VehicleAlerts`: entries are (name, started_at_ms, ended_at_ms or None);
    each for the audience Customer (1), packed as proto3 does."""
    out = b""
    for name, started, ended in entries:
        alert = pb_bytes(1, name) + pb_bytes(2, varint(1)) + pb_bytes(3, timestamp(started))
        if ended is not None:
            alert += pb_bytes(4, timestamp(ended))
        out += pb_bytes(1, alert)
    out += pb_bytes(2, timestamp(created_at_ms))
    if vin:
        out += pb_bytes(3, vin)
    return out


# FlatBuffers. The writer lays the buffer out front to back: the root offset, then each table
# after its vtable, then the byte vectors; every offset (unsigned) points forward, as the format
# asks. Byte vectors are written as the car's builder writes them: length, bytes, a zero byte.

class _Table:
    def __init__(self, slots):
        self.slots = slots  # [(slot, kind, value)]: kind "u8", "u32", "u64", "vector", "table"


def _align(buf, n):
    buf.extend(b"\0" * (-len(buf) % n))


def _write_table(buf, table, pending):
    """Writes `table` (vtable first) at the end of `buf`; offsets to fill go to `pending` as
    (position, thing) and are patched once the thing is written."""
    _align(buf, 8)
    inline = []  # (slot, position in the table, kind, value)
    size = 4
    for slot, kind, val in sorted(table.slots, key=lambda s: {"u64": 0}.get(s[1], 1)):
        width = {"u8": 1, "u32": 4, "u64": 8}.get(kind, 4)
        size += -size % width
        inline.append((slot, size, kind, val))
        size += width
    count = max(s for s, _, _, _ in inline) + 1 if inline else 0
    vtable = struct.pack("<HH", 4 + 2 * count, size)
    offsets = [0] * count
    for slot, pos, _, _ in inline:
        offsets[slot] = pos
    vtable += struct.pack("<%dH" % count, *offsets)
    vpos = len(buf)
    buf.extend(vtable)
    # The table's start aligned for its widest field (its first, when it holds a u64).
    _align(buf, 8 if any(k == "u64" for _, _, k, _ in inline) else 4)
    tpos = len(buf)
    buf.extend(b"\0" * size)
    struct.pack_into("<i", buf, tpos, tpos - vpos)
    for _, pos, kind, val in inline:
        if kind == "u8":
            struct.pack_into("<B", buf, tpos + pos, val)
        elif kind == "u32":
            struct.pack_into("<I", buf, tpos + pos, val)
        elif kind == "u64":
            struct.pack_into("<Q", buf, tpos + pos, val)
        else:
            pending.append((tpos + pos, val))
    return tpos


def _finish(buf, pending):
    while pending:
        at, thing = pending.pop(0)
        if isinstance(thing, _Table):
            target = _write_table(buf, thing, pending)
        else:
            _align(buf, 4)
            target = len(buf)
            buf.extend(struct.pack("<I", len(thing)) + bytes(thing) + b"\0")
        struct.pack_into("<I", buf, at, target - at)
    _align(buf, 4)
    return bytes(buf)


def envelope(txid, topic, message_type, message, message_id=b""):
    """A `FlatbuffersEnvelope`: `message` is a _Table or a byte vector (the ack's empty one)."""
    slots = [(0, "vector", _b(txid)), (1, "vector", _b(topic)), (2, "u8", message_type),
             (4, "vector", _b(message_id))]
    if message is not None:
        slots.append((3, "table" if isinstance(message, _Table) else "vector", message))
    buf = bytearray(4)
    pending = [(0, _Table(slots))]
    return _finish(buf, pending)


def stream_message(txid, topic, payload_bytes, created_at_s, vin, message_id=b""):
    """The frame the car sends: an envelope holding a `FlatbuffersStream` with the payload."""
    stream = _Table([(0, "u32", int(created_at_s)),
                     (1, "vector", _b("vehicle_device." + vin)),
                     (2, "vector", bytes(payload_bytes)),
                     (3, "vector", b"vehicle_device"),
                     (4, "vector", _b(vin))])
    return envelope(txid, topic, STREAM, stream, message_id)


def ack_message(txid, topic):
    """The ack a receiver sends: type 5, the union pointing at an empty byte vector."""
    return envelope(txid, topic, ACK, b"")


def _b(s):
    return s.encode("ascii") if isinstance(s, str) else bytes(s)


class Table:
    """A FlatBuffers table read from a buffer: its slots by number. Raises ValueError for an
    offset outside the buffer."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vpos = pos - self._i32(pos)
        vsize = self._u16(vpos)
        self.slots = [self._u16(vpos + 4 + 2 * i) for i in range((vsize - 4) // 2)]

    def _check(self, pos, size):
        if pos < 0 or pos + size > len(self.buf):
            raise ValueError("offset %d outside a buffer of %d bytes" % (pos, len(self.buf)))

    def _u16(self, pos):
        self._check(pos, 2)
        return struct.unpack_from("<H", self.buf, pos)[0]

    def _i32(self, pos):
        self._check(pos, 4)
        return struct.unpack_from("<i", self.buf, pos)[0]

    def _field(self, slot):
        if slot >= len(self.slots) or not self.slots[slot]:
            return None
        return self.pos + self.slots[slot]

    def u8(self, slot):
        at = self._field(slot)
        if at is None:
            return 0
        self._check(at, 1)
        return self.buf[at]

    def u32(self, slot):
        at = self._field(slot)
        if at is None:
            return 0
        self._check(at, 4)
        return struct.unpack_from("<I", self.buf, at)[0]

    def _target(self, slot):
        at = self._field(slot)
        if at is None:
            return None
        self._check(at, 4)
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def vector(self, slot):
        at = self._target(slot)
        if at is None:
            return None
        self._check(at, 4)
        length = struct.unpack_from("<I", self.buf, at)[0]
        self._check(at + 4, length)
        return bytes(self.buf[at + 4:at + 4 + length])

    def table(self, slot):
        at = self._target(slot)
        return None if at is None else Table(self.buf, at)


def read_envelope(buf):
    """{"txid", "topic", "type", and for a stream message "payload"} of a received frame."""
    if len(buf) < 8:
        raise ValueError("a frame of %d bytes" % len(buf))
    root = Table(buf, struct.unpack_from("<I", buf, 0)[0])
    out = {"txid": (root.vector(0) or b"").decode("ascii", "replace"),
           "topic": (root.vector(1) or b"").decode("ascii", "replace"), "type": root.u8(2)}
    if out["type"] == STREAM:
        stream = root.table(3)
        out["payload"] = stream.vector(2) if stream is not None else None
    return out
