-- The string benchmark's computation in Lua (programs/bench/string_heap.qvs,
-- bench/vm_string_heap.c), for Lua 5.4 and LuaJIT alike.
local n = tonumber(arg[1]) or 100000
local byte, sub, tostring = string.byte, string.sub, tostring

-- The machine's decimal text to long: spaces and '-' (each toggling the sign), then digits.
local function value(text)
    local i, length, negative = 1, #text, false
    while i <= length do
        local c = byte(text, i)
        if c == 45 then
            negative = not negative
        elseif c ~= 32 then
            break
        end
        i = i + 1
    end
    local v = 0
    while i <= length do
        local c = byte(text, i)
        if c < 48 or c > 57 then break end
        v = v * 10 + (c - 48)
        i = i + 1
    end
    if negative then return -v end
    return v
end

local slots = {}
local total = 0
for i = 0, n do
    local s = string.format("%d", i)
    local t = s .. "-" .. s
    slots[i % 16] = t .. t
    total = total + value(sub(t, 2, 4))
end
total = total % 4294967296
if total >= 2147483648 then total = total - 4294967296 end
print(string.format("%d %s", total, slots[5] or ""))
