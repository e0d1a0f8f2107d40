-- The integer benchmark's computation in Lua (programs/bench/int_loop.qvs, bench/vm_int_loop.c),
-- written so that Lua 5.4 and LuaJIT run the same file: no bit operators, the 32-bit
-- wrap of the total done once at the end (the sum stays exact in both number types).
local n = tonumber(arg[1]) or 1000000

local function step(k)
    local t = (k * k) % 17
    return k * 3 + t
end

local total = 0
for i = 0, n do
    total = total + step(i % 128)
end
total = total % 4294967296
if total >= 2147483648 then total = total - 4294967296 end
print(string.format("%d", total))
