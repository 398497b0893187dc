# The kernel side's half of each check of ip_interop_test.cpp, run inside the
# namespace. Prints "ok" on success; anything else is a failure message.
import hashlib, socket, sys
mode, fam, addr = sys.argv[1], sys.argv[2], sys.argv[3]
af = socket.AF_INET6 if fam == "6" else socket.AF_INET
def pattern(n, seed):
    return bytes((i * 31 + seed + (i >> 8)) & 0xff for i in range(n))
if mode == "ping":
    proto = socket.IPPROTO_ICMPV6 if fam == "6" else socket.IPPROTO_ICMP
    s = socket.socket(af, socket.SOCK_DGRAM, proto)
    s.settimeout(20)
    # Let the kernel fragment requests larger than the MTU.
    if fam == "6":
        s.setsockopt(socket.IPPROTO_IPV6, 23, 0)
    else:
        s.setsockopt(socket.IPPROTO_IP, 10, 0)
    for seq, size in enumerate([56, 1400, 3000, 20000]):
        data = pattern(size, seq)
        req = bytes([128 if fam == "6" else 8, 0, 0, 0, 0, 0, 0, seq]) + data
        s.sendto(req, (addr, 0))
        rep, _ = s.recvfrom(70000)
        if rep[0] != (129 if fam == "6" else 0) or rep[7] != seq or rep[8:] != data:
            print("bad reply for size", size, len(rep)); sys.exit(1)
    print("ok")
elif mode == "udp-echo-client":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.settimeout(20)
    big = 65527 if fam == "6" else 65507
    for seed, size in enumerate([5, 1200, 1400, 30000, big]):
        data = pattern(size, seed)
        s.sendto(data, (addr, 9112))
        rep, frm = s.recvfrom(70000)
        if rep != data[::-1] or frm[1] != 9112:
            print("bad echo for size", size, len(rep)); sys.exit(1)
    print("ok")
elif mode == "udp-echo-server":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.bind((addr, 7000))
    s.settimeout(20)
    while True:
        data, frm = s.recvfrom(70000)
        if data == b"quit":
            break
        s.sendto(hashlib.sha256(data).digest() + data[:1000], frm)
    print("ok")
elif mode == "udp-refused":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.settimeout(20)
    s.connect((addr, 9999))
    s.send(b"anyone?")
    try:
        s.recv(100)
        print("answered?!")
    except ConnectionRefusedError:
        print("ok")
elif mode == "tcp-refused":
    s = socket.socket(af, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((addr, 1))
        print("connected?!")
    except ConnectionRefusedError:
        print("ok")
