-- GET with the bearer token of BRENNIC_TOKEN; the path is wrk's URL path.
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BRENNIC_TOKEN")
