-- Bearer tokens of the wrk threads, loaded by the scripts beside it: each
-- thread takes the next word of OSTREL_TOKENS (blank separated), or
-- OSTREL_TOKEN when that is unset. Defines setup(thread); returns the
-- function that gives the thread's Authorization value.
local tokens = {}
for t in (os.getenv("OSTREL_TOKENS") or os.getenv("OSTREL_TOKEN")):gmatch("%S+") do tokens[#tokens + 1] = t end
local next_token = 0

function setup(thread)
  next_token = next_token % #tokens + 1
  thread:set("token", tokens[next_token])
end

return function() return "Bearer " .. (token or tokens[1]) end
