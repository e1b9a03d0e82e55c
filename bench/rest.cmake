# The REST service under keep-alive load, beside a static file server.
if(TARGET brimlet_restful AND TARGET brimlet_testing)
  brimlet_bench(rest brimlet_restful brimlet_confile brimlet_testing brimlet_testing_base)
endif()
