# Writes OUT: the SDK's callback base class (IN) without ICMErrorOccurredCallback, as an
# older or trimmed Java side would be, whose constructor reports a connect stopped by the
# missing callback instead of throwing it. A test stand-in, never shipped.
file(READ ${IN} text)
string(REGEX REPLACE "\n  public void ICMErrorOccurredCallback[^}]*}\n" "\n" text "${text}")
string(REPLACE "    nuvJNI.iNUVManagerNotify_director_connect(this, cPtr, cMemOwn, true);"
  "    try {\n      nuvJNI.iNUVManagerNotify_director_connect(this, cPtr, cMemOwn, true);\n    } catch (NoSuchMethodError e) {\n      System.out.println(\"connect stopped at: \" + e.getMessage());\n    }"
  text "${text}")
if(text MATCHES "ICMErrorOccurredCallback" OR NOT text MATCHES "connect stopped at")
  message(FATAL_ERROR "partialbase.cmake: ${IN} no longer has the expected form")
endif()
file(WRITE ${OUT} "${text}")
