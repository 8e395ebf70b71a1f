// The functions proxy auto-configuration scripts expect of their environment.
// Evaluated before every PAC script. Name look-ups and logging go to the
// launcher through prompt("__dnsResolve:" + name) and prompt("__log:" + text);
// nothing else leaves the script.

function __parseIPv4(text) {
    // Four decimal parts 0..255, nothing else; the number, or null.
    if (typeof text !== "string") {
        return null;
    }
    var parts = text.split(".");
    if (parts.length !== 4) {
        return null;
    }
    var value = 0;
    for (var i = 0; i < 4; i++) {
        var part = parts[i];
        if (part.length === 0 || part.length > 3) {
            return null;
        }
        var n = 0;
        for (var k = 0; k < part.length; k++) {
            var c = part.charCodeAt(k);
            if (c < 48 || c > 57) {
                return null;
            }
            n = n * 10 + (c - 48);
        }
        if (n > 255) {
            return null;
        }
        value = value * 256 + n;
    }
    return value;
}

function isPlainHostName(host) {
    return String(host).indexOf(".") < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host).toLowerCase();
    domain = String(domain).toLowerCase();
    return host.length >= domain.length &&
        host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host).toLowerCase();
    hostdom = String(hostdom).toLowerCase();
    if (host === hostdom) {
        return true;
    }
    return host.indexOf(".") < 0 && hostdom.substring(0, host.length + 1) === host + ".";
}

function dnsResolve(host) {
    var address = prompt("__dnsResolve:" + String(host));
    return typeof address === "string" && address.length > 0 ? address : null;
}

function isResolvable(host) {
    return dnsResolve(host) !== null;
}

function isInNet(host, pattern, mask) {
    var address = __parseIPv4(String(host));
    if (address === null) {
        var resolved = dnsResolve(host);
        address = resolved === null ? null : __parseIPv4(resolved);
    }
    var net = __parseIPv4(pattern);
    var bits = __parseIPv4(mask);
    if (address === null || net === null || bits === null) {
        return false;
    }
    return ((address & bits) >>> 0) === ((net & bits) >>> 0);
}

function myIpAddress() {
    // An empty name asks for this machine's own name.
    var address = dnsResolve("");
    var value = address === null ? null : __parseIPv4(address);
    if (value === null || ((value >>> 24) & 255) === 127) {
        return "127.0.0.1";
    }
    return address;
}

function dnsDomainLevels(host) {
    return String(host).split(".").length - 1;
}

// A shell pattern: "*" any run, "?" any one character, "[set]" one of a set
// ("[a-z]", "[!x]" or "[^x]" for the complement); everything else literal. A
// matcher of its own, not a regular expression built from the pattern.
function __matchSet(pattern, p, c) {
    // The index after the set at p (pattern[p] === "["), and whether c is
    // in it; null when the set is not closed (then "[" is literal).
    var i = p + 1;
    var negate = false;
    if (i < pattern.length && (pattern.charAt(i) === "!" || pattern.charAt(i) === "^")) {
        negate = true;
        i++;
    }
    var found = false;
    var first = true;
    while (i < pattern.length && (first || pattern.charAt(i) !== "]")) {
        first = false;
        var low = pattern.charAt(i);
        var high = low;
        if (i + 2 < pattern.length && pattern.charAt(i + 1) === "-" &&
            pattern.charAt(i + 2) !== "]") {
            high = pattern.charAt(i + 2);
            i += 2;
        }
        if (c >= low && c <= high) {
            found = true;
        }
        i++;
    }
    if (i >= pattern.length) {
        return null;
    }
    return { next: i + 1, matched: found !== negate };
}

function shExpMatch(str, shexp) {
    str = String(str);
    shexp = String(shexp);
    var s = 0, p = 0, starP = -1, starS = 0;
    while (s < str.length) {
        var step = false;
        if (p < shexp.length) {
            var pc = shexp.charAt(p);
            if (pc === "*") {
                starP = p++;
                starS = s;
                continue;
            }
            if (pc === "?") {
                p++;
                s++;
                continue;
            }
            if (pc === "[") {
                var set = __matchSet(shexp, p, str.charAt(s));
                if (set !== null) {
                    if (set.matched) {
                        p = set.next;
                        s++;
                        continue;
                    }
                    step = true;
                }
            }
            if (!step && pc === str.charAt(s)) {
                p++;
                s++;
                continue;
            }
        }
        if (starP < 0) {
            return false;
        }
        p = starP + 1;
        s = ++starS;
    }
    while (p < shexp.length && shexp.charAt(p) === "*") {
        p++;
    }
    return p === shexp.length;
}

var __days = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var __months = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];

// The arguments without a trailing "GMT", and whether it was there.
function __timeArguments(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === "GMT";
    if (gmt) {
        list.pop();
    }
    return { list: list, gmt: gmt };
}

// Within [low, high], or, when low > high, outside (high, low): a range
// that wraps round the end of the week, year or day.
function __inRange(value, low, high) {
    return low <= high ? value >= low && value <= high : value >= low || value <= high;
}

function __wholeNumber(value) {
    if (typeof value === "number") {
        return value === Math.floor(value) ? value : null;
    }
    if (typeof value !== "string" || value.length === 0 || value.length > 6) {
        return null;
    }
    for (var i = 0; i < value.length; i++) {
        var c = value.charCodeAt(i);
        if (c < 48 || c > 57) {
            return null;
        }
    }
    return parseInt(value, 10);
}

function weekdayRange() {
    var a = __timeArguments(arguments);
    if (a.list.length < 1 || a.list.length > 2) {
        return false;
    }
    var first = __days.indexOf(a.list[0]);
    var last = a.list.length === 2 ? __days.indexOf(a.list[1]) : first;
    if (first < 0 || last < 0) {
        return false;
    }
    var now = new Date();
    return __inRange(a.gmt ? now.getUTCDay() : now.getDay(), first, last);
}

function dateRange() {
    var a = __timeArguments(arguments);
    var now = new Date();
    var today = {
        d: a.gmt ? now.getUTCDate() : now.getDate(),
        m: a.gmt ? now.getUTCMonth() : now.getMonth(),
        y: a.gmt ? now.getUTCFullYear() : now.getFullYear()
    };
    // Each argument is a day (1..31), a month name or a year (a number
    // above 31).
    var kinds = "", values = [];
    for (var i = 0; i < a.list.length; i++) {
        var month = __months.indexOf(a.list[i]);
        var n = __wholeNumber(a.list[i]);
        if (month >= 0) {
            kinds += "m";
            values.push(month);
        } else if (n !== null && n >= 1 && n <= 31) {
            kinds += "d";
            values.push(n);
        } else if (n !== null && n > 31) {
            kinds += "y";
            values.push(n);
        } else {
            return false;
        }
    }
    function key(form, v, at) {
        var k = 0;
        for (var j = 0; j < form.length; j++) {
            var scale = form.charAt(j) === "d" ? 32 : form.charAt(j) === "m" ? 12 : 1;
            k = k * scale + v[at + j];
        }
        return k;
    }
    // Compared most significant first: year, month, day.
    var order = { "d": "d", "m": "m", "y": "y", "dm": "md", "my": "ym", "dmy": "ymd" };
    var half = kinds.length === 1 ? 1 : kinds.length / 2;
    var form = kinds.substring(0, half);
    if (!(form in order) || (kinds.length !== 1 && kinds.substring(half) !== form)) {
        return false;
    }
    var sorted = order[form];
    function pick(at) {
        var out = [];
        for (var j = 0; j < sorted.length; j++) {
            out.push(values[at + form.indexOf(sorted.charAt(j))]);
        }
        return out;
    }
    var nowValues = [];
    for (var j = 0; j < sorted.length; j++) {
        nowValues.push(today[sorted.charAt(j)]);
    }
    var low = key(sorted, pick(0), 0);
    var high = kinds.length === 1 ? low : key(sorted, pick(half), 0);
    var current = key(sorted, nowValues, 0);
    if (form.indexOf("y") >= 0) {
        return current >= low && current <= high;  // years do not wrap
    }
    return __inRange(current, low, high);
}

function timeRange() {
    var a = __timeArguments(arguments);
    var n = [];
    for (var i = 0; i < a.list.length; i++) {
        var v = __wholeNumber(a.list[i]);
        if (v === null) {
            return false;
        }
        n.push(v);
    }
    var now = new Date();
    var hour = a.gmt ? now.getUTCHours() : now.getHours();
    var current = hour * 3600 + (a.gmt ? now.getUTCMinutes() : now.getMinutes()) * 60 +
        (a.gmt ? now.getUTCSeconds() : now.getSeconds());
    function seconds(h, m, s) {
        return h <= 23 && m <= 59 && s <= 59 ? h * 3600 + m * 60 + s : null;
    }
    var low, high;
    if (n.length === 1) {
        return n[0] <= 23 && hour === n[0];
    } else if (n.length === 2) {
        // From the start of the first hour to the end of the hour before
        // the second.
        if (n[0] > 23 || n[1] > 24 || n[0] === n[1]) {
            return false;
        }
        low = n[0] * 3600;
        high = n[1] * 3600 - 1;
        if (high < 0) {
            high = 24 * 3600 - 1;
        }
    } else if (n.length === 4) {
        low = seconds(n[0], n[1], 0);
        high = seconds(n[2], n[3], 59);
    } else if (n.length === 6) {
        low = seconds(n[0], n[1], n[2]);
        high = seconds(n[3], n[4], n[5]);
    } else {
        return false;
    }
    if (low === null || high === null) {
        return false;
    }
    return __inRange(current, low, high);
}

function convert_addr(ipchars) {
    var value = __parseIPv4(String(ipchars));
    return value === null ? 0 : value;
}

function alert(message) {
    prompt("__log:" + String(message));
}
