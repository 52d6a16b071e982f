#!/usr/bin/env python3
"""Stand-ins for firewall-cmd, ufw and nft over one modelled machine, for the firewall tests.

    firewall_standin.py <state.json> firewall-cmd|ufw|nft <arguments...>
        behaves as that tool does for the arguments the suite uses, on the rule set kept in
        the state file, and appends the call to the state's "calls"
    firewall_standin.py <state.json> verdict <tcp|udp> <port> <source address>
        prints "accept" or "drop": what the modelled machine does with a new connection
    firewall_standin.py <state.json> rules
        prints the rule set alone (without the calls), for comparing two moments

The state (made by the test): {"firewalld": {"running": bool, "services": {name: [ports]},
"zone": [names], "locked": bool (changes refused)}, "ufw": {"active": bool, "rules": [[from, port, proto, comment]]},
"nft": {"tables": [{"family", "name", "chains": [{"name", "hook", "policy",
"rules": [{"handle", "text"}]}]}]}}. A section that is missing stands for a tool that is
not installed (the test does not make its stand-in then).
"""
import ipaddress
import json
import re
import sys


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, state):
    with open(path, "w") as f:
        json.dump(state, f, indent=1)


def next_handle(nft):
    handles = [r["handle"] for t in nft["tables"] for c in t["chains"] for r in c["rules"]]
    return max(handles + [len(nft["tables"]) + 10]) + 1


def find_chain(nft, family, table, chain):
    for t in nft["tables"]:
        if t["family"] == family and t["name"] == table:
            for c in t["chains"]:
                if c["name"] == chain:
                    return c
    return None


def nft(state, args):
    n = state["nft"]
    if args[:3] == ["-a", "list", "ruleset"]:
        for t in n["tables"]:
            print("table %s %s {" % (t["family"], t["name"]))
            # A set spread over lines, as nft prints one: the reader must step over it.
            print("\tset local_nets { # handle 2\n\t\ttype ipv4_addr\n\t\tflags interval\n"
                  "\t\telements = { 192.0.2.0/24,\n\t\t\t     198.51.100.0/24 }\n\t}")
            for c in t["chains"]:
                print("\tchain %s { # handle 1" % c["name"])
                if c.get("hook"):
                    print("\t\ttype filter hook %s priority filter; policy %s;" % (c["hook"], c["policy"]))
                for r in c["rules"]:
                    print("\t\t%s # handle %d" % (r["text"], r["handle"]))
                print("\t}")
            print("}")
        return 0
    if args[:2] == ["list", "table"]:
        return 0 if any(t["family"] == args[2] and t["name"] == args[3] for t in n["tables"]) else 1
    if args[:2] == ["delete", "table"]:
        before = len(n["tables"])
        n["tables"] = [t for t in n["tables"] if not (t["family"] == args[2] and t["name"] == args[3])]
        return 0 if len(n["tables"]) < before else 1
    if args[0] in ("insert", "add", "delete") and args[1] == "rule":
        chain = find_chain(n, args[2], args[3], args[4])
        if chain is None:
            return 1
        rest = args[5:]
        if args[0] == "delete":
            if rest[:1] != ["handle"]:
                return 1
            h = int(rest[1])
            before = len(chain["rules"])
            chain["rules"] = [r for r in chain["rules"] if r["handle"] != h]
            return 0 if len(chain["rules"]) < before else 1
        at = len(chain["rules"]) if args[0] == "add" else 0
        if rest[:1] == ["position"]:
            h = int(rest[1])
            rest = rest[2:]
            places = [i for i, r in enumerate(chain["rules"]) if r["handle"] == h]
            if not places:
                return 1
            at = places[0] if args[0] == "insert" else places[0] + 1
        chain["rules"].insert(at, {"handle": next_handle(n), "text": " ".join(rest)})
        return 0
    return 1


def firewall_cmd(state, args):
    fw = state["firewalld"]
    if args == ["--state"]:
        print("running" if fw["running"] else "not running")
        return 0 if fw["running"] else 252
    if not fw["running"]:
        return 252
    if args == ["--reload"]:
        return 0
    if args[:1] != ["--permanent"]:
        return 2
    args = args[1:]
    if args == ["--get-services"]:
        print(" ".join(sorted(list(fw["services"]) + ["ssh", "dhcpv6-client"])))
        return 0
    option, _, value = args[0].partition("=")
    if fw.get("locked"):
        return 11  # a policy forbids changes (lockdown)
    if option == "--new-service":
        if value in fw["services"]:
            return 26  # NAME_CONFLICT
        fw["services"][value] = []
        return 0
    if option == "--delete-service":
        if value not in fw["services"]:
            return 101  # INVALID_SERVICE
        del fw["services"][value]
        return 0
    if option == "--service" and args[1].startswith("--add-port="):
        if value not in fw["services"]:
            return 101
        fw["services"][value].append(args[1].partition("=")[2])
        return 0
    if option == "--add-service":
        if value not in fw["services"]:
            return 101
        if value not in fw["zone"]:
            fw["zone"].append(value)
        return 0
    if option == "--remove-service":
        if value not in fw["zone"]:
            return 12  # NOT_ENABLED
        fw["zone"].remove(value)
        return 0
    return 2


def ufw(state, args):
    u = state["ufw"]
    if args == ["status"]:
        print("Status: active" if u["active"] else "Status: inactive")
        return 0
    if args == ["status", "numbered"]:
        if not u["active"]:
            print("Status: inactive")
            return 0
        print("Status: active\n\n     To                         Action      From\n"
              "     --                         ------      ----")
        for i, (src, port, proto, comment) in enumerate(u["rules"], 1):
            line = "[%2d] %-26s ALLOW IN    %-26s" % (i, "%s/%s" % (port, proto), src)
            print(line + (" # " + comment if comment else ""))
        return 0
    m = re.fullmatch(r"allow from (\S+) to any port (\d+) proto (tcp|udp) comment (.+)", " ".join(args))
    if m:
        u["rules"].append([m.group(1), int(m.group(2)), m.group(3), m.group(4)])
        print("Rule added")
        return 0
    if args[:2] == ["--force", "delete"]:
        i = int(args[2])
        if not 1 <= i <= len(u["rules"]):
            return 1
        del u["rules"][i - 1]
        print("Rule deleted")
        return 0
    return 1


def nft_chain_verdict(chain, proto, port, source):
    for r in chain["rules"]:
        text = r["text"]
        if "ct state" in text or "iif" in text:
            continue  # not a new connection from the network
        m = re.search(r"ip saddr \{ ([^}]*) \}", text)
        if m and not any(source in ipaddress.ip_network(n.strip()) for n in m.group(1).split(",")):
            continue
        m = re.search(r"(tcp|udp) dport (?:\{ ([^}]*) \}|(\d+))", text)
        if m:
            ports = [int(p) for p in (m.group(2) or m.group(3)).replace(" ", "").split(",")]
            if m.group(1) != proto or port not in ports:
                continue
        if re.search(r"\b(drop|reject)\b", text):
            return "drop"
        if re.search(r"\baccept\b", text):
            return "accept"
    return chain["policy"]


def verdict(state, proto, port, source):
    source = ipaddress.ip_address(source)
    fw = state.get("firewalld")
    if fw and fw["running"]:
        ports = [p for s in fw["zone"] for p in fw["services"].get(s, [])]
        if "%d/%s" % (port, proto) not in ports:
            return "drop"
    u = state.get("ufw")
    if u and u["active"]:
        if not any(r[1] == port and r[2] == proto and source in ipaddress.ip_network(r[0]) for r in u["rules"]):
            return "drop"
    # An accept ends only its own chain: every input chain must let the packet through.
    for t in state.get("nft", {}).get("tables", []):
        if t["family"] not in ("inet", "ip"):
            continue
        if fw and fw["running"] and t["name"] == "firewalld":
            continue  # firewalld's own table: its zones decide, as above
        for c in t["chains"]:
            if c.get("hook") == "input" and nft_chain_verdict(c, proto, port, source) == "drop":
                return "drop"
    return "accept"


def main():
    path, tool, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    state = load(path)
    if tool == "verdict":
        print(verdict(state, args[0], int(args[1]), args[2]))
        return 0
    if tool == "rules":
        state.pop("calls", None)
        print(json.dumps(state, sort_keys=True))
        return 0
    state.setdefault("calls", []).append(" ".join([tool] + args))
    code = {"nft": nft, "firewall-cmd": firewall_cmd, "ufw": ufw}[tool](state, args)
    save(path, state)
    return code


if __name__ == "__main__":
    sys.exit(main())
