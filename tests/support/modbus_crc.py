"""CRC-16/MODBUS for the Python checks, written out independently of the C++ core."""


def crc16(data):
    """The CRC as the two bytes that end a frame, low byte first."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def crc_ok(frame):
    return len(frame) >= 4 and crc16(frame[:-2]) == frame[-2:]
