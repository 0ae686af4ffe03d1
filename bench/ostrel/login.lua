-- POST /api/v1/auth/login as the administrator (password from OSTREL_ADMIN_PASSWORD).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"admin","password":"' .. os.getenv("OSTREL_ADMIN_PASSWORD") .. '"}'
