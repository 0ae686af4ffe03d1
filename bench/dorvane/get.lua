-- GET (or DORVANE_METHOD, when set) with the credential of
-- DORVANE_AUTH_HEADER / DORVANE_AUTH_VALUE (none when unset); the path is
-- wrk's URL path.
local method = os.getenv("DORVANE_METHOD")
wrk.method = (method and method ~= "") and method or "GET"
local name = os.getenv("DORVANE_AUTH_HEADER")
if name and name ~= "" then
  wrk.headers[name] = os.getenv("DORVANE_AUTH_VALUE")
end
