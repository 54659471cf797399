-- wrk script of bench/compare_front.sh: kept-alive GetServiceCapabilities.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml; charset=utf-8"
wrk.body = '<?xml version="1.0" encoding="UTF-8"?>' ..
  '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"' ..
  ' xmlns:tev="http://www.onvif.org/ver10/events/wsdl">' ..
  '<s:Body><tev:GetServiceCapabilities/></s:Body></s:Envelope>'
wrk.path = "/onvif/services"
done = function(summary, latency, requests)
  io.write(string.format("RESULT requests=%d errors=%d non2xx=%d\n", summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
